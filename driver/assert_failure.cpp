// The static program's own report of a failed assertion, in place of the C
// library's. Only the C library asserts (the program is built with NDEBUG);
// its report is written with a printf that also serves wide-character
// streams, and that wide printf is 20 KB of the static program that nothing
// else reaches: the program never puts standard error in wide mode. The
// text is the C library's: "<program>: <file>:<line>: <function>: Assertion
// `<expression>' failed.", then abort.
//
// Linked as an object of the program, like the terminate handler.
#include <unistd.h>

#include <cerrno>  // program_invocation_short_name, the C library's own name for it
#include <cstdlib>
#include <cstring>

// <assert.h> declares it only without NDEBUG.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file,
                                           unsigned int line, const char* function) noexcept;

namespace {

void Say(const char* text) {
  if (write(STDERR_FILENO, text, std::strlen(text)) < 0) return;
}

}  // namespace

extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept {
  // The line number in decimal, at most 10 digits.
  char digits[12];
  char* start = digits + sizeof digits;
  *--start = '\0';
  do {
    *--start = static_cast<char>('0' + line % 10);
    line /= 10;
  } while (line != 0);
  Say(program_invocation_short_name);
  Say(": ");
  Say(file);
  Say(":");
  Say(start);
  Say(": ");
  if (function != nullptr) {
    Say(function);
    Say(": ");
  }
  Say("Assertion `");
  Say(assertion);
  Say("' failed.\n");
  std::abort();
}
