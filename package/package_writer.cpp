#include "package/package_writer.h"

namespace qv::upgradeFile {

InnerFileSource InnerFileSource::FromFile(const std::string& path) {
  InnerFileSource source;
  source.payloadPath = path;
  return source;
}

InnerFileSource InnerFileSource::FromBytes(const std::string& bytes) {
  InnerFileSource source;
  source.payloadBytes = bytes;
  return source;
}

bool PackageWriter::Write(const std::string&, const PackageFields&,
                          const std::vector<InnerFileSource>&) {
  errorMessage = "Not implemented yet";
  return false;
}

bool PackageWriter::WriteToString(const PackageFields&, const std::vector<InnerFileSource>&,
                                  std::string&) {
  errorMessage = "Not implemented yet";
  return false;
}

}  // namespace qv::upgradeFile
