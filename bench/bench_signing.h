// Signing the benchmark packages for the signing build's reader benchmark:
// a signature block by one key appended to a package file.
#pragma once

#include <cstdint>
#include <string>

namespace qv::bench {

// Appends to the package at `path` a block covering all of it, security
// version `securityVersion`, signed by the PEM private key in `keyFile`.
// False with `error` set when that failed.
bool SignPackageFile(const std::string& path, const std::string& keyFile, uint32_t securityVersion,
                     std::string& error);

}  // namespace qv::bench
