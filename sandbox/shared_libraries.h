// Which host files a program needs besides itself to start in the device:
// its ELF interpreter and the shared libraries that interpreter would load.
#pragma once

#include <string>
#include <vector>

namespace qv::sandbox {

// Fills `files` with the absolute host paths of the interpreter and shared
// libraries of the program at `hostPath` (nothing for a statically linked
// program or a script). The list comes from the host interpreter's
// "--list" mode, which loads the libraries but never runs the program.
// When `emulated` is set the program is for another machine: only static
// programs are supported then. False with `error` set when the program
// cannot be read, a library is not found, or the listing fails.
bool FindSharedLibraries(const std::string& hostPath, bool emulated,
                         std::vector<std::string>& files, std::string& error);

}  // namespace qv::sandbox
