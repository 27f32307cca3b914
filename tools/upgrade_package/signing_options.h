// The options that the signing commands share: --key, --security-version
// and --device-class, declared once for their option tables.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/option_table.h"
#include "package/signature_block.h"

namespace qv::tools {

struct SigningOptions {
  std::vector<std::string> keyPaths;  // --key, in the order given: files or PKCS#11 URIs
  std::string pkcs11Module;           // --pkcs11-module
  std::string passin;                 // --passin SOURCE
  uint32_t securityVersion = 0;
  bool securityVersionGiven = false;
  qv::upgradeFile::DeviceClass deviceClass{};
  bool deviceClassGiven = false;
};

// The options --security-version and --device-class, each given at most
// once, and with `withKeys` also --key (repeated), acting on `options`.
// Each refuses a bad value with its message ("--security-version: ...",
// "--device-class: ... is not a device class: ...").
std::vector<cli::Option> SigningOptionTable(SigningOptions& options, bool withKeys);

// --device-class NAME, given at most once: the class in `deviceClass`, and
// `given` set.
cli::Option DeviceClassOption(qv::upgradeFile::DeviceClass& deviceClass, bool& given);

// False with `error` set when more --key options were given than a block
// holds signatures (4), or standard input would be read twice (--key -
// twice, or with --passin stdin).
bool CheckKeyOptions(const SigningOptions& options, std::string& error);

// The checks of the options that sign a new block (create): CheckKeyOptions,
// then that --security-version and --device-class come with --key, and
// --key with both, since a new block has nothing to take them from.
// `given` holds the names of the options given. False with `error` set (a
// usage error) at the first that fails.
bool CheckNewBlockOptions(const SigningOptions& options, const std::set<std::string>& given,
                          std::string& error);

}  // namespace qv::tools

namespace qv::tools {

struct PackageSignatureState;

// The security version of the block after the package, when one can be
// decoded (sound, or covering other bytes than the package's). `state`
// must hold the package's digest.
bool BlockSecurityVersion(const PackageSignatureState& state, uint32_t& version);

// The security version a signing run uses: the one given, else that of the
// block it replaces or adds to. False when there is neither: never 0 by
// default, since a version too low makes a release installable again.
bool ChooseSecurityVersion(const SigningOptions& options, const PackageSignatureState& state,
                           uint32_t& version);

// The usage error for a run that has no security version.
std::string NoSecurityVersionError(const std::string& path);

// The device class a signing run uses, by the same rule: the one given,
// else that of the (version 2) block it replaces or adds to.
bool ChooseDeviceClass(const SigningOptions& options, const PackageSignatureState& state,
                       qv::upgradeFile::DeviceClass& deviceClass);

// The usage error for a run that has no device class.
std::string NoDeviceClassError(const std::string& path);

}  // namespace qv::tools
