// The one place where a failed system call becomes text, so that every such
// message has the same form: "<action> <path>: error: <system's text>".
#pragma once

#include <string>

namespace qv::upgrader::utils {

// `action` followed by a space is the caller's business: pass "Couldn't open
// file " (with its trailing space) and the path, as the messages are spelled.
std::string SystemErrorText(const std::string& actionAndSpace, const std::string& path,
                            int errorNumber);

}  // namespace qv::upgrader::utils
