/*
 * Runs a child process with its three standard streams redirected, collects its output until both
 * pipes are closed, and then reaps it. The two public runners share one routine and differ only in
 * where standard input comes from. A set-up failure before the child exists returns the default
 * result, whose status of -1 is also that of a child ended by a signal.
 */
#include "testsupport/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "fileutil/descriptor_io.h"
#include "fileutil/unique_fd.h"

namespace qv::testsupport {

namespace {

using qv::upgrader::utils::UniqueFd;

// Reads both pipes until both are closed, so neither child stream can fill
// up and block the child.
void DrainPipes(int outFd, int errFd, std::string& out, std::string& err) {
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* targets[2] = {&out, &err};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, so the read that finds the end of the stream still takes
      // place.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = qv::upgrader::utils::ReadOnce(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        targets[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        // End of stream and a read error are treated alike. poll skips negative descriptors, so
        // the finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Standard input from `input` (a deleted temporary file), or /dev/null.
int OpenInput(const std::string* input) {
  if (input == nullptr) return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  char path[] = "/tmp/qv-input-XXXXXX";
  const int fd = ::mkostemp(path, O_CLOEXEC);
  if (fd < 0) return -1;
  ::unlink(path);
  // The child shares this file offset, so without the seek back to 0 it would start at the end and
  // read nothing. A file also takes input of a size that would fill a pipe before the child exists
  // to read it.
  if (!qv::upgrader::utils::WriteAll(fd, reinterpret_cast<const unsigned char*>(input->data()),
                                     input->size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ProgramOutput Run(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string* input, const std::string& workingDirectory) {
  ProgramOutput output;
  const UniqueFd inputFd(OpenInput(input));
  if (!inputFd.Valid()) return output;
  int outPipe[2];
  int errPipe[2];
  // The descriptors made by dup2 lose the close-on-exec flag, so the program keeps its standard
  // streams but none of the spare pipe ends.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return output;
  UniqueFd outRead(outPipe[0]);
  UniqueFd outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return output;
  UniqueFd errRead(errPipe[0]);
  UniqueFd errWrite(errPipe[1]);

  std::vector<std::string> argvStrings = {program};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into argvStrings, which must not change from here until the exec.
  for (std::string& argument : argvStrings) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return output;
  if (pid == 0) {
    ::dup2(inputFd.Get(), STDIN_FILENO);
    ::dup2(outWrite.Get(), STDOUT_FILENO);
    ::dup2(errWrite.Get(), STDERR_FILENO);
    // A failed chdir shows as status 126 and a failed exec as 127. _exit keeps the child from
    // flushing stdio buffers copied from the parent.
    if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) ::_exit(126);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // The parent's write ends have to be closed before draining, or the pipes would never report
  // their end and the loop would wait forever.
  outWrite.Close();
  errWrite.Close();
  DrainPipes(outRead.Get(), errRead.Get(), output.standardOutput, output.standardError);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  output.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

}  // namespace

ProgramOutput RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& workingDirectory) {
  return Run(program, arguments, nullptr, workingDirectory);
}

ProgramOutput RunProgramWithInput(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  const std::string& input, const std::string& workingDirectory) {
  return Run(program, arguments, &input, workingDirectory);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  // A last line without a line end still counts, and empty text gives no lines.
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace qv::testsupport
