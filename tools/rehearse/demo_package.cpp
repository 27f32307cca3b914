#include "tools/rehearse/demo_package.h"

#include <vector>

#include "package/package_writer.h"

namespace qv::tools::rehearse {

namespace {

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
  uint32_t state = 0x2545F491;
  while (image.size() < 64 * 1024) {
    state = state * 1664525u + 1013904223u;
    image += static_cast<char>(state >> 24);
  }
  return image;
}

}  // namespace

bool BuildDemoPackage(int validatorStatus, std::string& package, std::string& error) {
  using qv::upgradeFile::InnerFileSource;
  qv::upgradeFile::PackageFields fields;
  fields.shortNumber = 1;
  fields.textA = "demo-firmware-1.2.3";
  fields.textB = "rehearsal";
  fields.numberA = 0x00010203;

  std::vector<InnerFileSource> innerFiles = {
      InnerFileSource::FromBytes("demo upgrade package\nversion 1.2.3\n"),
      InnerFileSource::FromBytes("Built by rehearse for a sandboxed device.\n"),
      InnerFileSource::FromBytes(ValidatorScript(validatorStatus)),
      InnerFileSource::FromBytes(KernelImage()),
      InnerFileSource::FromBytes("# file-system database\n/bin 0755\n/etc 0755\n/usr 0755\n"),
  };
  const char* names[] = {"manifest", "release-notes", "fs-validator", "kernel_image",
                         "filesystem.db"};
  for (std::size_t i = 0; i < innerFiles.size(); ++i) innerFiles[i].textA = names[i];

  qv::upgradeFile::PackageWriter writer;
  if (!writer.WriteToString(fields, innerFiles, package)) {
    error = "the demo package could not be built: " + writer.ErrorMessage();
    return false;
  }
  return true;
}

}  // namespace qv::tools::rehearse
