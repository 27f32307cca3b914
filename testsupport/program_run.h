// Runs a built program as a child process, for the command-line tests of the
// tools: its arguments, exit status, standard output and standard error.
#pragma once

#include <string>
#include <vector>

namespace qv::testsupport {

struct ProgramOutput {
  int exitStatus = -1;  // -1 when the program did not end by exit
  std::string standardOutput;
  std::string standardError;
};

// Runs `program` with `arguments` (argv[0] is added), in `workingDirectory`
// when it is not empty, with standard input from /dev/null, and waits for it.
ProgramOutput RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& workingDirectory = std::string());

// The same with `input` as standard input.
ProgramOutput RunProgramWithInput(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  const std::string& input,
                                  const std::string& workingDirectory = std::string());

// The lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace qv::testsupport
