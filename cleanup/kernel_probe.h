// Tells whether the running kernel's version text (the first read of at most
// 128 bytes of "/proc/version") contains a given string, so that the cleanup
// can spare the module directory of the running kernel.
#pragma once

#include <string>

namespace qv::upgrader::cleanup::utils {

// True when "/proc/version" was opened and read; then `matches` is set to
// whether `version` occurs in the text read (case-sensitive; an empty
// `version` always occurs). On failure writes "Unable to open /proc/version"
// or "Unsuccessful read from /proc/version" to standard output, returns false
// and leaves `matches` as it was.
bool MatchesKernelVersion(const std::string& version, bool& matches);

}  // namespace qv::upgrader::cleanup::utils
