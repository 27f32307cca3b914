#include "fuzz/seed_corpus.h"

#include <cstdlib>

#include "fuzz/signature_fixture.h"
#include "package/package_writer.h"
#include "package/signature_keys.h"

namespace qv::fuzz {

namespace {

std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(seed >> 16);
  }
  return bytes;
}

// Packages of 1, 3 and 5 inner files, empty payloads and payloads around
// the 1,024-byte chunk size.
std::vector<std::pair<std::string, std::string>> Packages() {
  const std::vector<std::pair<std::string, std::vector<std::string>>> shapes = {
      {"one_empty", {""}},
      {"one_small", {"hello"}},
      {"three", {Pattern(10, 1), "", Pattern(900, 2)}},
      {"five_device", {"", "", "#!/bin/sh\nexit 0\n", Pattern(1024, 3), Pattern(300, 4)}},
      {"five_chunks", {Pattern(1023, 5), Pattern(1024, 6), Pattern(1025, 7), "", Pattern(7, 8)}},
  };
  upgradeFile::PackageFields fields;
  fields.shortNumber = 1;
  fields.textA = "firmware";
  fields.textB = "board";
  fields.numberA = 7;
  std::vector<std::pair<std::string, std::string>> packages;
  for (const auto& [name, payloads] : shapes) {
    std::vector<upgradeFile::InnerFileSource> sources;
    for (const std::string& payload : payloads) {
      upgradeFile::InnerFileSource source = upgradeFile::InnerFileSource::FromBytes(payload);
      source.textA = "inner";
      sources.push_back(source);
    }
    upgradeFile::PackageWriter writer;
    std::string bytes;
    if (!writer.WriteToString(fields, sources, bytes)) std::abort();
    packages.emplace_back(name, bytes);
  }
  return packages;
}

// A block over the signature fixture's package, signed by `keys` in order,
// for the fixture's device class or `deviceClass`.
std::string SignatureBlockBytes(uint32_t version, const std::vector<unsigned>& keys,
                                const std::string& deviceClass = "") {
  upgradeFile::SignatureBlock block;
  block.coveredLength = kSignaturePackageEnd;
  block.digest = SignaturePackageDigest();
  block.securityVersion = version;
  block.deviceClass = SignatureDeviceClass();
  if (!deviceClass.empty() && !upgradeFile::MakeDeviceClass(deviceClass, block.deviceClass)) {
    std::abort();
  }
  for (unsigned key : keys) {
    const upgradeFile::Ed25519PrivateKey signer(SignatureKeySeed(key));
    block.entries[block.count].keyId = signer.KeyId();
    block.entries[block.count].signature = signer.Sign(block.Message());
    ++block.count;
  }
  upgradeFile::EncodedSignatureBlock encoded{};
  if (!upgradeFile::EncodeSignatureBlock(block, encoded)) std::abort();
  return std::string(reinterpret_cast<const char*>(encoded.data()), block.EncodedSize());
}

}  // namespace

const std::vector<std::string>& TargetNames() {
  static const std::vector<std::string> names = {"outer_header", "inner_header", "md5",
                                                 "parse_file", "signature_block"};
  return names;
}

std::vector<std::pair<std::string, std::string>> SeedInputs(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> seeds;
  const auto packages = Packages();
  if (target == "parse_file") return packages;
  if (target == "outer_header") {
    for (const auto& [name, bytes] : packages) seeds.emplace_back(name, bytes.substr(0, 128));
    seeds.emplace_back("short", packages[0].second.substr(0, 127));
  } else if (target == "inner_header") {
    // The first inner header of each package, and one followed by its own
    // digest, which ValidateMD5Hash must accept from the candidate bytes.
    for (const auto& [name, bytes] : packages) seeds.emplace_back(name, bytes.substr(128, 128));
    const std::string header = packages[2].second.substr(128, 128);
    seeds.emplace_back("with_digest", header + header.substr(112, 16));
    seeds.emplace_back("short", header.substr(0, 127));
  } else if (target == "signature_block") {
    // Blocks after the fixture's package: by the trusted key, by the
    // untrusted one before it, and one of too low a version.
    seeds.emplace_back("trusted", SignatureBlockBytes(3, {0}));
    seeds.emplace_back("untrusted_then_trusted", SignatureBlockBytes(2, {1, 0}));
    seeds.emplace_back("untrusted_only", SignatureBlockBytes(7, {1}));
    seeds.emplace_back("version_too_low", SignatureBlockBytes(1, {0, 1, 1, 1}));
    // Another model's class, a prefix of the device's, and a block of the
    // first version (magic "QVSIGN01", no class field).
    seeds.emplace_back("other_class", SignatureBlockBytes(3, {0}, "fuzz-board2"));
    seeds.emplace_back("class_prefix", SignatureBlockBytes(3, {1, 0}, "fuzz-boar"));
    std::string older = SignatureBlockBytes(3, {0});
    older.erase(52, 32);
    older[7] = '1';
    seeds.emplace_back("older_format", older);
  } else if (target == "md5") {
    // Two leading bytes pick alignment and piece sizes; lengths around the
    // 55/56/64-byte padding boundaries and a few blocks.
    for (std::size_t length : {0u, 55u, 56u, 63u, 64u, 65u, 1000u}) {
      seeds.emplace_back("length_" + std::to_string(length),
                         std::string("\x03\x2a", 2) + Pattern(length, 9));
    }
  }
  return seeds;
}

}  // namespace qv::fuzz
