// The options that the signing commands share: --key and
// --security-version, parsed from a command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/command_line.h"

namespace qv::tools {

struct SigningOptions {
  std::vector<std::string> keyPaths;  // --key, in the order given
  uint32_t securityVersion = 0;
  bool securityVersionGiven = false;
};

// Collects the --key and --security-version options of `commandLine`.
// False with `error` set for a bad or repeated version, or more than 4 keys.
bool ParseSigningOptions(const cli::ParsedCommandLine& commandLine, SigningOptions& options,
                         std::string& error);

}  // namespace qv::tools

namespace qv::tools {

struct PackageSignatureState;

// The security version a signing-message or attach-signature run uses: the
// one given, else that of the package's sound block, else 0.
uint32_t ChosenSecurityVersion(const SigningOptions& options, const PackageSignatureState& state);

}  // namespace qv::tools
