#include "tools/common/package_signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"
#include "package/upgrade_file.h"
#include "tools/common/package_check.h"

namespace qv::tools {

namespace {

using qv::upgradeFile::Sha256Digest;
using qv::upgradeFile::SignatureBlock;
using qv::upgrader::utils::SystemErrorText;
using qv::upgrader::utils::UniqueFd;

}  // namespace

bool ReadPackageBytes(int fd, const std::string& path, unsigned char* buffer, std::size_t size,
                      std::string& error) {
  if (qv::upgrader::utils::ReadExactly(fd, buffer, size)) return true;
  if (errno != 0) {
    error = SystemErrorText("Couldn't read ", path, errno);
  } else {
    error = path + ": the file became shorter while it was read";
  }
  return false;
}

bool PackageSignatureState::Check(const std::vector<qv::upgradeFile::Ed25519PublicKey>& trustedKeys,
                                  uint32_t minimumSecurityVersion,
                                  qv::upgradeFile::SignatureCheckResult& result,
                                  const qv::upgradeFile::DeviceClass* deviceClass) const {
  qv::upgradeFile::SignatureCheckInput input;
  input.packageEnd = packageEnd;
  input.fileLength = fileLength;
  input.packageDigest = digest;
  input.tail = tail.data();
  input.tailLength = tailLength;
  input.trustedKeys = trustedKeys.data();
  input.trustedKeyCount = trustedKeys.size();
  input.minimumSecurityVersion = minimumSecurityVersion;
  input.deviceClass = deviceClass;
  return qv::upgradeFile::CheckSignatureBlock(input, result);
}

bool PackageSignatureState::SoundBlock(SignatureBlock& block, std::string& error) const {
  qv::upgradeFile::SignatureCheckResult result;
  if (Check({}, 0, result) ||
      result.failure == qv::upgradeFile::SignatureFailure::kNoTrustedSignature) {
    block = result.block;
    return true;
  }
  error = qv::upgradeFile::SignatureFailureText(result);
  return false;
}

bool ReadPackageSignatureState(const std::string& path, bool withDigest,
                               PackageSignatureState& state, std::string& error) {
  qv::upgradeFile::UpgradeFile reader(path);
  Sha256Digest digest{};
  if (!VerifyPackage(reader, false, withDigest ? &digest : nullptr)) {
    error = path + ": " + DescribeFailure(reader);
    return false;
  }
  return ReadPackageSignatureState(reader, withDigest ? &digest : nullptr, state, error);
}

bool ReadPackageSignatureState(const qv::upgradeFile::UpgradeFile& reader,
                               const Sha256Digest* walkDigest, PackageSignatureState& state,
                               std::string& error) {
  const std::string& path = reader.Path();
  PackageSignatureState read;
  read.path = path;
  read.packageEnd = AcceptedLength(reader);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat status {};
  if (!fd.Valid() || ::fstat(fd.Get(), &status) != 0) {
    error = SystemErrorText("Couldn't open ", path, errno);
    return false;
  }
  read.fileLength = static_cast<uint64_t>(status.st_size);
  read.permissions = static_cast<unsigned>(status.st_mode & 07777);
  if (read.fileLength < read.packageEnd) {
    error = path + ": the file became shorter while it was read";
    return false;
  }
  if (walkDigest != nullptr) {
    read.digest = *walkDigest;
    read.digestKnown = true;
  }
  if (::lseek(fd.Get(), static_cast<off_t>(read.packageEnd), SEEK_SET) < 0) {
    error = SystemErrorText("Couldn't read ", path, errno);
    return false;
  }
  read.tailLength = static_cast<std::size_t>(
      std::min<uint64_t>(read.fileLength - read.packageEnd, read.tail.size()));
  if (!ReadPackageBytes(fd.Get(), path, read.tail.data(), read.tailLength, error)) return false;
  state = read;
  return true;
}

std::string KeyIdList(const SignatureBlock& block) {
  std::string list = block.count == 1 ? "key id " : "key ids ";
  for (std::size_t i = 0; i < block.count; ++i) {
    if (i > 0) list += ", ";
    list += qv::upgradeFile::KeyIdHex(block.entries[i].keyId);
  }
  return list;
}

}  // namespace qv::tools
