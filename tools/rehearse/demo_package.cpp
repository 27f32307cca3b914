/*
 * Two builders end in one writer and differ only in the validator and the database text they hand
 * it. Nothing here reads a file or the clock, so the same arguments give the writer the same
 * contents each time. A refusal by the writer comes back as false with its message in `error`.
 */
#include "tools/rehearse/demo_package.h"

#include <vector>

#include "md5/md5.h"
#include "package/package_writer.h"

namespace qv::tools::rehearse {

namespace {

// The status is baked into the script's text when the package is built. A path that is not a
// regular file ends the script with 3 first, so 3 as the chosen status cannot be told from that
// case by the exit code alone.
std::string ValidatorScript(int exitStatus) {
  return "#!/bin/sh\n"
         "# Demo validator: the kernel image and the file-system database must exist.\n"
         "for f in \"$1\" \"$2\"; do\n"
         "  if [ ! -f \"$f\" ]; then echo \"validator: missing $f\"; exit 3; fi\n"
         "done\n"
         "echo \"validator: checked $1 and $2, exiting with " +
         std::to_string(exitStatus) +
         "\"\n"
         "exit " +
         std::to_string(exitStatus) + "\n";
}

// A recognisable, reproducible stand-in for a kernel image.
std::string KernelImage() {
  std::string image = "DEMO-KERNEL-IMAGE\n";
  image.reserve(64 * 1024);
  // A fixed seed and arithmetic that wraps at 32 bits give the same 65536 bytes in every build.
  // The top byte is taken because the low bits of such a generator repeat after short periods.
  uint32_t state = 0x2545F491;
  while (image.size() < 64 * 1024) {
    state = state * 1664525u + 1013904223u;
    image += static_cast<char>(state >> 24);
  }
  return image;
}

}  // namespace

namespace {

bool WritePackage(const std::string& validator, const std::string& database, std::string& package,
                  std::string& error) {
  using qv::upgradeFile::InnerFileSource;
  qv::upgradeFile::PackageFields fields;
  fields.shortNumber = 1;
  fields.textA = "demo-firmware-1.2.3";
  fields.textB = "rehearsal";
  fields.numberA = 0x00010203;

  std::vector<InnerFileSource> innerFiles = {
      InnerFileSource::FromBytes("demo upgrade package\nversion 1.2.3\n"),
      InnerFileSource::FromBytes("Built by rehearse for a sandboxed device.\n"),
      InnerFileSource::FromBytes(validator),
      InnerFileSource::FromBytes(KernelImage()),
      InnerFileSource::FromBytes(database),
  };
  const char* names[] = {"manifest", "release-notes", "fs-validator", "kernel_image",
                         "filesystem.db"};
  // Names pair with contents by index, so both lists must keep the same order and length.
  for (std::size_t i = 0; i < innerFiles.size(); ++i) innerFiles[i].textA = names[i];

  qv::upgradeFile::PackageWriter writer;
  if (!writer.WriteToString(fields, innerFiles, package)) {
    error = "the demo package could not be built: " + writer.ErrorMessage();
    return false;
  }
  return true;
}

}  // namespace

bool BuildDemoPackage(int validatorStatus, std::string& package, std::string& error) {
  return WritePackage(ValidatorScript(validatorStatus),
                      "# file-system database\n/bin 0755\n/etc 0755\n/usr 0755\n", package, error);
}

bool BuildBoardDemoPackage(const std::string& installer, std::string& package, std::string& error) {
  const std::string kernel = KernelImage();
  md5_state state;
  md5_init(&state);
  md5_append(&state, reinterpret_cast<const unsigned char*>(kernel.data()),
             static_cast<int>(kernel.size()));
  unsigned char digest[16];
  md5_finish(&state, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each byte becomes two lowercase digits, high half first: 0xAF gives "af". The 16 bytes make 32
  // characters, with no newline after them.
  for (unsigned char byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return WritePackage(installer, hex, package, error);
}

}  // namespace qv::tools::rehearse
