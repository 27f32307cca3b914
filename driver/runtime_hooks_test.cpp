// The static program's terminate handler and assertion report
// (terminate_handler.cpp, assert_failure.cpp), linked into this test in place
// of the libraries' own, each seen in a child that dies of it. The texts are
// matched from their start: in a cross build the emulator adds a line of its
// own after them.
#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>

extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file,
                                           unsigned int line, const char* function) noexcept;

namespace {

// Terminates while the exception is being handled, as an escape through a
// noexcept function does.
template <typename Exception>
[[noreturn]] void TerminateWhileHandling(const Exception& exception) {
  try {
    throw exception;
  } catch (...) {
    std::terminate();
  }
}

TEST(TerminateHandlerTest, NamesTheExceptionAndItsTextThenAborts) {
  // The mangled name: the handler has no demangler.
  EXPECT_DEATH(TerminateWhileHandling(std::runtime_error("no room left")),
               "^terminate called after throwing an instance of 'St13runtime_error'\n"
               "  what\\(\\):  no room left\n");
  EXPECT_EXIT(TerminateWhileHandling(std::runtime_error("")), testing::KilledBySignal(SIGABRT), "");
  EXPECT_DEATH(TerminateWhileHandling(7), "^terminate called after throwing an instance of 'i'\n");
  EXPECT_DEATH(std::terminate(), "^terminate called without an active exception\n");
}

TEST(AssertFailureTest, WritesTheCLibrarysTextThenAborts) {
  const std::string program = program_invocation_short_name;
  EXPECT_EXIT(__assert_fail("n < 4", "gconv.c", 1207, "__gconv"), testing::KilledBySignal(SIGABRT),
              "^" + program + ": gconv.c:1207: __gconv: Assertion `n < 4' failed.\n");
  EXPECT_DEATH(__assert_fail("x", "f.c", 0, nullptr),
               "^" + program + ": f.c:0: Assertion `x' failed.\n");
  EXPECT_DEATH(__assert_fail("x", "f.c", 4294967295U, "f"), ": f.c:4294967295: f: Assertion");
}

}  // namespace
