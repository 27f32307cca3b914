/*
 * Finds the host files a program is loaded with by reading its ELF headers and then asking its
 * interpreter. FindSharedLibraries reads the whole program into memory and has FindInterpreter
 * take the interpreter's path from the headers; an empty path ends the search with nothing to add.
 * Otherwise ListWithInterpreter runs that interpreter in a child process and collects its output
 * through a pipe, and the lines are reduced to paths without duplicates.
 */
#include "sandbox/shared_libraries.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"

namespace qv::sandbox {
namespace {

using upgrader::utils::ReadAll;
using upgrader::utils::SystemErrorText;
using upgrader::utils::UniqueFd;

// One body serves the 32-bit and 64-bit layouts. True with `interpreter` unchanged means there is
// no PT_INTERP entry, which is how a static program shows itself.
template <typename Header, typename ProgramHeader>
bool FindInterpreter(const std::string& image, std::string& interpreter) {
  Header header;
  if (image.size() < sizeof header) return false;
  // Copied out because the string's bytes need not be aligned for the header type.
  std::memcpy(&header, image.data(), sizeof header);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    // Steps by the entry size the file states: with e_phoff 64 and e_phentsize 56, entry 2 starts
    // at 176.
    const uint64_t offset = header.e_phoff + static_cast<uint64_t>(i) * header.e_phentsize;
    ProgramHeader programHeader;
    if (offset + sizeof programHeader > image.size()) return false;
    std::memcpy(&programHeader, image.data() + offset, sizeof programHeader);
    if (programHeader.p_type != PT_INTERP) continue;
    if (programHeader.p_offset + programHeader.p_filesz > image.size()) return false;
    interpreter.assign(image.data() + programHeader.p_offset, programHeader.p_filesz);
    // The segment normally includes the path's terminating NUL, which must not stay in the string.
    const size_t end = interpreter.find('\0');
    if (end != std::string::npos) interpreter.resize(end);
    return true;
  }
  return true;
}

// Runs "<interpreter> --list <program>" and returns its standard output.
bool ListWithInterpreter(const std::string& interpreter, const std::string& program,
                         std::string& listing, std::string& error) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = SystemErrorText("Couldn't create pipe for ", interpreter, errno);
    return false;
  }
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  const pid_t child = fork();
  if (child < 0) {
    error = SystemErrorText("Couldn't fork for ", interpreter, errno);
    return false;
  }
  if (child == 0) {
    // The duplicate does not inherit O_CLOEXEC, so standard output outlives execv while the
    // original pipe ends close.
    dup2(writeEnd.Get(), STDOUT_FILENO);
    const char* arguments[] = {interpreter.c_str(), "--list", program.c_str(), nullptr};
    execv(interpreter.c_str(), const_cast<char* const*>(arguments));
    // _exit skips the exit handlers and stdio buffers inherited from the parent; 127 makes the
    // parent's status check fail.
    _exit(127);
  }
  // While the parent held this end open, its read would never reach end of file.
  writeEnd.Close();
  // Read before waiting: a child whose listing overfills the pipe would block, and waitpid with
  // it.
  const bool readOk = ReadAll(readEnd.Get(), listing);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!readOk || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "Listing the shared libraries of " + program + " with " + interpreter + " failed";
    return false;
  }
  return true;
}

}  // namespace

// Appends to `files` without clearing it; paths already there count as known. After a failure it
// may hold part of the list.
bool FindSharedLibraries(const std::string& hostPath, bool emulated,
                         std::vector<std::string>& files, std::string& error) {
  UniqueFd fd(open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
  std::string image;
  if (!fd.Valid() || !ReadAll(fd.Get(), image)) {
    error = SystemErrorText("Couldn't read program ", hostPath, errno);
    return false;
  }
  if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
    return true;  // a script: its interpreter is the device's own
  }
  std::string interpreter;
  const bool parsed = image[EI_CLASS] == ELFCLASS64
                          ? FindInterpreter<Elf64_Ehdr, Elf64_Phdr>(image, interpreter)
                          : FindInterpreter<Elf32_Ehdr, Elf32_Phdr>(image, interpreter);
  if (!parsed) {
    error = "Program " + hostPath + " is a damaged ELF file";
    return false;
  }
  // Comes before the emulator check, so static programs pass for either kind of device.
  if (interpreter.empty()) return true;
  if (emulated) {
    error = "Program " + hostPath + " is dynamically linked (" + interpreter +
            "); a program run under an emulator must be linked statically";
    return false;
  }
  std::string listing;
  if (!ListWithInterpreter(interpreter, hostPath, listing, error)) return false;
  // Added first; a listing line naming the same path is dropped as a duplicate below.
  files.push_back(interpreter);
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("not found") != std::string::npos) {
      error = "Shared library of " + hostPath + " not found:" + line;
      return false;
    }
    // "\tname => /path (0x...)" or "\t/path (0x...)"; the vDSO has no path.
    const size_t arrow = line.find("=> ");
    // Searching from the arrow skips any slash in the name before it: "\tlibm.so.6 =>
    // /lib/libm.so.6 (0x7f00)" gives "/lib/libm.so.6".
    const size_t start = line.find('/', arrow == std::string::npos ? 0 : arrow);
    if (start == std::string::npos) continue;
    const size_t end = line.find(" (", start);
    const std::string path = line.substr(start, end == std::string::npos ? end : end - start);
    bool known = false;
    for (const std::string& file : files) known = known || file == path;
    if (!known) files.push_back(path);
  }
  return true;
}

}  // namespace qv::sandbox
