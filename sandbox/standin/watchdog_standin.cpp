// The device's watchdog utility: records its arguments and arms nothing.
#include <string>
#include <vector>

#include "sandbox/record_log.h"
#include "sandbox/standin/stand_ins.h"

namespace qv::sandbox::standin {

int RunWatchdog(int argc, char** argv) {
  const std::string payload = EncodeArguments(std::vector<std::string>(argv + 1, argv + argc));
  AppendRecord(kWatchdogRecordFile, payload.data(), payload.size());
  return 0;
}

}  // namespace qv::sandbox::standin
