/*
 * Drives two outside programs to keep a software token for tests: one initialises it and imports
 * keys, the other lists a public key back. Create must come first, because it writes the
 * configuration, points SOFTHSM2_CONF at it and stores the label and PIN that Import and
 * PublicPoint pass on. Failures come back as false with the program's output in the error text.
 */
#include "testsupport/softhsm_token.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "testsupport/package_bytes.h"
#include "testsupport/program_run.h"

namespace qv::testsupport {

namespace {

bool Succeeded(const ProgramOutput& run, const std::string& what, std::string& error) {
  if (run.exitStatus == 0) return true;
  error = what + " failed (" + std::to_string(run.exitStatus) + "): " + run.standardOutput +
          run.standardError;
  return false;
}

}  // namespace

bool SoftHsmToken::Create(const std::string& tokenLabel, const std::string& userPin,
                          std::string& error) {
  if (dir.Path().empty()) {
    error = "no temporary directory";
    return false;
  }
  const std::string conf = "directories.tokendir = " + dir.File("tokens") +
                           "\nobjectstore.backend = file\nlog.level = ERROR\n";
  if (!WriteFileBytes(dir.File("softhsm2.conf"), conf) ||
      ::mkdir(dir.File("tokens").c_str(), 0700) != 0) {
    error = "cannot write the token's configuration in " + dir.Path();
    return false;
  }
  ::setenv("SOFTHSM2_CONF", dir.File("softhsm2.conf").c_str(), 1);
  // Kept only once the directory and configuration exist; the later calls select the token by this
  // label and log in with this PIN.
  label = tokenLabel;
  pin = userPin;
  return Succeeded(RunProgram(QV_SOFTHSM2_UTIL, {"--init-token", "--free", "--label", label,
                                                 "--pin", pin, "--so-pin", "so-" + pin}),
                   "softhsm2-util --init-token", error);
}

bool SoftHsmToken::Import(const std::string& pemPath, const std::string& object,
                          const std::string& idHex, std::string& error) {
  // The environment variable set by Create is inherited by the started program, which is how it
  // finds this token.
  return Succeeded(RunProgram(QV_SOFTHSM2_UTIL, {"--import", pemPath, "--token", label, "--label",
                                                 object, "--id", idHex, "--pin", pin}),
                   "softhsm2-util --import", error);
}

bool SoftHsmToken::PublicPoint(const std::string& object, std::string& hex, std::string& error) {
  const ProgramOutput listed =
      RunProgram(QV_PKCS11_TOOL, {"--module", ModulePath(), "--token-label", label,
                                  "--list-objects", "--type", "pubkey", "--label", object});
  if (!Succeeded(listed, "pkcs11-tool --list-objects", error)) return false;
  std::istringstream lines(listed.standardOutput);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("EC_POINT:");
    if (at == std::string::npos) continue;
    // Skips the nine characters of "EC_POINT:"; the stream extraction then drops leading blanks
    // and stops at the next one.
    std::istringstream value(line.substr(at + 9));
    value >> hex;
    // A DER OCTET STRING around the key, as some versions show it.
    if (hex.size() == 68 && hex.compare(0, 4, "0420") == 0) hex = hex.substr(4);
    // 32 bytes are 64 digits; a wrapped key has 68, and loses its "0420" above. The first EC_POINT
    // line decides the result.
    if (hex.size() == 64) return true;
    error = "pkcs11-tool shows an EC_POINT of " + std::to_string(hex.size() / 2) + " bytes";
    return false;
  }
  error = "pkcs11-tool lists no EC_POINT for " + object + ": " + listed.standardOutput;
  return false;
}

}  // namespace qv::testsupport
