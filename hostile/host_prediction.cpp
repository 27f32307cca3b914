/*
 * Runs the package reader on the given bytes in a temporary directory and records how far it gets:
 * a parse error, or the extracted payloads up to the first failure.
 */
#include "hostile/host_prediction.h"

#include "package/upgrade_file.h"
#include "testsupport/package_bytes.h"
#include "testsupport/scoped_temp_dir.h"
#include "testsupport/stdout_capture.h"

namespace qv::hostile {

// False means only that the setup failed, and the prediction is then left untouched; a refused
// package still returns true.
bool PredictOnHost(const std::string& bytes, Prediction& prediction, std::string& error) {
  testsupport::ScopedTempDir dir;
  if (dir.Path().empty()) {
    error = "no temporary directory";
    return false;
  }
  const std::string packagePath = dir.File("ud-package");
  if (!testsupport::WriteFileBytes(packagePath, bytes)) {
    error = "cannot write " + packagePath;
    return false;
  }
  prediction = Prediction();
  testsupport::CaptureStdout([&] {
    upgradeFile::UpgradeFile reader(packagePath);
    prediction.parsed = reader.ParseFile();
    if (!prediction.parsed) {
      prediction.parseError = reader.ErrorMessage();
      return;
    }
    // Positions count from 0, so these are the third to fifth inner files. With three, one payload
    // is kept and position 3 gives the extraction error.
    for (unsigned position = 2; position <= 4; ++position) {
      const std::string destination = dir.File("extracted-" + std::to_string(position));
      if (!reader.ExtractFile(position, destination)) {
        prediction.extractError = reader.ErrorMessage();
        return;
      }
      std::string payload;
      testsupport::ReadFileBytes(destination, payload);
      prediction.extracted.push_back(payload);
    }
  });
  return true;
}

}  // namespace qv::hostile
