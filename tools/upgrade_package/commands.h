// The subcommands of upgrade-package. Each takes the arguments after its
// own name, writes its results to standard output and its errors to
// standard error, and returns the tool's exit status: 0 success, 1 a bad
// package or a file that could not be read or written, 2 a usage error.
#pragma once

#include <string>
#include <vector>

namespace qv::tools {

int RunCreate(const std::vector<std::string>& arguments);
int RunInfo(const std::vector<std::string>& arguments);
int RunVerify(const std::vector<std::string>& arguments);
int RunExtract(const std::vector<std::string>& arguments);
int RunList(const std::vector<std::string>& arguments);
int RunKeygen(const std::vector<std::string>& arguments);
int RunSign(const std::vector<std::string>& arguments);
int RunSigningMessage(const std::vector<std::string>& arguments);
int RunAttachSignature(const std::vector<std::string>& arguments);
int RunUpgraderInfo(const std::vector<std::string>& arguments);

// The whole tool: `arguments` without the program's name.
int RunUpgradePackage(const std::vector<std::string>& arguments);

}  // namespace qv::tools
