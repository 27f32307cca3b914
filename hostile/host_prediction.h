// What the device should do with a package, worked out on the host: the
// package reader runs here in a temporary directory on the same bytes, and
// its verdict says which road the upgrader must take on the device.
#pragma once

#include <string>
#include <vector>

namespace qv::hostile {

struct Prediction {
  bool parsed = false;
  std::string parseError;  // when !parsed: ErrorMessage() of the reader

  // When parsed: the payloads of positions 2, 3 and 4 extracted before the
  // first extraction that failed (all three when none failed), and that
  // failure's message.
  std::vector<std::string> extracted;
  std::string extractError;

  bool AllExtracted() const { return parsed && extracted.size() == 3; }
};

// Runs ParseFile and the three extractions of the package stage on `bytes`
// in a temporary directory. False with `error` set when the host could not
// do so (not a verdict on the package).
bool PredictOnHost(const std::string& bytes, Prediction& prediction, std::string& error);

}  // namespace qv::hostile
