// The rehearse command: one real run of the upgrader on a sandboxed device,
// told as a story. See RehearseHelp() for what it offers.
#pragma once

#include <string>
#include <vector>

namespace qv::tools::rehearse {

// The whole command: `arguments` without the program's name. Returns the
// exit status: 0 the rehearsal ran, 1 it could not be set up, 2 usage error.
int RunRehearse(const std::vector<std::string>& arguments);

}  // namespace qv::tools::rehearse
