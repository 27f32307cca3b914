// How the validator's result, as `system` returned it, is judged.
#pragma once

#include <string>

namespace qv::upgrader {

// True when `systemResult` says the validator ended normally with exit
// status 0. Otherwise false, and `failure` is set to why:
//   "could not run validator"  -- `system` returned -1 (no shell was started
//                                 or it could not be waited for);
//   "exit status N"            -- the shell ended with status N (127 is what
//                                 the shell reports for a validator that
//                                 cannot be found or executed);
//   "signal N"                 -- the shell was ended by signal N.
// `failure` is not written on success.
bool ValidatorSucceeded(int systemResult, std::string& failure);

}  // namespace qv::upgrader
