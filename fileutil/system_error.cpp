/*
 * Joins the action, the path and strerror's text, adding no space between the first two.
 */
#include "fileutil/system_error.h"

#include <cstring>

namespace qv::upgrader::utils {

std::string SystemErrorText(const std::string& actionAndSpace, const std::string& path,
                            int errorNumber) {
  return actionAndSpace + path + ": error: " + std::strerror(errorNumber);
}

}  // namespace qv::upgrader::utils
