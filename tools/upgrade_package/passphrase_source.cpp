/*
 * Gets a passphrase or PIN from a named source or from the terminal into a SecretText.
 * ReadPassphrase first has CheckPassphraseSource judge the form, then dispatches on the prefix;
 * file, descriptor, standard input and terminal all end in ReadLine, which fixes the size limit
 * and the line ending. An empty secret counts as a failure on both paths.
 */
#include "tools/upgrade_package/passphrase_source.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "cli/command_line.h"
#include "fileutil/descriptor_io.h"
#include "fileutil/system_error.h"
#include "fileutil/unique_fd.h"

namespace qv::tools {

namespace {

using qv::upgrader::utils::SystemErrorText;
using qv::upgrader::utils::UniqueFd;

// A passphrase is a line; anything this long is not one.
constexpr std::size_t kMaxPassphraseSize = 4096;

bool StartsWith(const std::string& text, const char* prefix) {
  // compare() stops at the end of a shorter text, so "en" against "env:" is just unequal.
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Reads from `fd` up to the first newline, one byte at a time so that
// nothing after the line is taken from a shared descriptor.
bool ReadLine(int fd, const std::string& what, SecretText& secret, std::string& error) {
  secret.Wipe();
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = qv::upgrader::utils::ReadOnce(fd, &byte, 1);
    if (got < 0) {
      error = SystemErrorText("Couldn't read the passphrase from ", what, errno);
      secret.Wipe();
      return false;
    }
    // End of input also ends the line, so a last line without a newline is accepted.
    if (got == 0 || byte == '\n') break;
    secret.text.push_back(static_cast<char>(byte));
    // The test follows the push: 4096 bytes pass, and the next one wipes the secret and fails.
    if (secret.text.size() > kMaxPassphraseSize) {
      error = "the passphrase from " + what + " is longer than " +
              std::to_string(kMaxPassphraseSize) + " bytes";
      secret.Wipe();
      return false;
    }
  }
  // One carriage return goes: "abc\r\n" gives "abc".
  if (!secret.text.empty() && secret.text.back() == '\r') secret.text.pop_back();
  return true;
}

}  // namespace

// Judges the form alone: an unset variable or a missing file passes here and fails in
// ReadPassphrase.
bool CheckPassphraseSource(const std::string& source, std::string& error) {
  if (StartsWith(source, "pass:") || StartsWith(source, "env:") || StartsWith(source, "file:") ||
      source == "stdin") {
    return true;
  }
  if (StartsWith(source, "fd:")) {
    uint64_t fd = 0;
    std::string reason;
    // The limit INT32_MAX is what lets ReadPassphrase cast the number to int without overflow.
    if (cli::ParseUnsigned(source.substr(3), INT32_MAX, fd, reason)) return true;
    error = "--passin: fd:" + source.substr(3) + ": " + reason;
    return false;
  }
  // The text itself is not repeated: it may be a passphrase given wrongly.
  error = "--passin: not a passphrase source; give pass:TEXT, env:VAR, file:PATH, fd:N or stdin";
  return false;
}

bool ReadPassphrase(const std::string& source, SecretText& secret, std::string& error) {
  if (!CheckPassphraseSource(source, error)) return false;
  secret.Wipe();
  std::string what;
  if (StartsWith(source, "pass:")) {
    // `what` ends up in an error message, so the text after the colon is left out.
    what = "--passin pass:";
    secret.text = source.substr(5);
  } else if (StartsWith(source, "env:")) {
    const std::string name = source.substr(4);
    what = "--passin env:" + name;
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
      error = "--passin env:" + name + ": the environment variable " + name + " is not set";
      return false;
    }
    secret.text = value;
  } else if (StartsWith(source, "file:")) {
    const std::string path = source.substr(5);
    what = "--passin file:" + path;
    // O_NOCTTY keeps a terminal device named by the path from becoming the process's controlling
    // terminal.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.Valid()) {
      error = SystemErrorText("Couldn't open the passphrase file ", path, errno);
      return false;
    }
    if (!ReadLine(fd.Get(), path, secret, error)) return false;
  } else if (StartsWith(source, "fd:")) {
    what = "--passin " + source;
    uint64_t fd = 0;
    std::string reason;
    // The result needs no test: CheckPassphraseSource has parsed the same text with the same
    // limit. The descriptor belongs to the caller and is not closed here.
    cli::ParseUnsigned(source.substr(3), INT32_MAX, fd, reason);
    if (!ReadLine(static_cast<int>(fd), "descriptor " + source.substr(3), secret, error)) {
      return false;
    }
  } else {
    what = "--passin stdin";
    if (!ReadLine(STDIN_FILENO, "standard input", secret, error)) return false;
  }
  if (secret.text.empty()) {
    error = what + " gave an empty passphrase";
    return false;
  }
  return true;
}

bool CanPrompt() { return ::isatty(STDIN_FILENO) == 1; }

bool PromptPassphrase(const std::string& prompt, SecretText& secret, std::string& error) {
  if (!CanPrompt()) {
    error = "standard input is not a terminal, so no passphrase is asked for";
    return false;
  }
  termios saved{};
  const bool echoOff = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (echoOff) {
    // ECHONL still shows the newline while the typed characters stay hidden, so later output
    // starts on a fresh line. TCSAFLUSH drops input typed before the prompt.
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  // Pending standard output is flushed first so that it appears before the prompt.
  std::cout.flush();
  std::cerr << prompt << std::flush;
  const bool read = ReadLine(STDIN_FILENO, "the terminal", secret, error);
  // The saved settings go back before the result is looked at, so a failed read does not leave the
  // terminal without echo.
  if (echoOff) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!read) return false;
  if (secret.text.empty()) {
    error = "no passphrase was typed";
    return false;
  }
  return true;
}

}  // namespace qv::tools
