// The upgrader's terminate handler, in place of libstdc++'s verbose one,
// which libstdc++ installs by default and which demangles the exception's
// type name: its demangler is 42 KB of the static program. A run lets no
// exception past the stage that catches it, so this runs only on a fault.
// Like the library's, it says on standard error what was thrown (the type
// as the compiler names it, e.g. "St9bad_alloc") and aborts.
//
// It is linked as an object of the program, never from an archive: the
// library's default handler refers to this name, and an archive member is
// only taken for a name still missing when the archive is read.
#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace {

// Straight to the descriptor: nothing here allocates or buffers.
void Say(const char* text) {
  if (write(STDERR_FILENO, text, std::strlen(text)) < 0) return;
}

}  // namespace

namespace __gnu_cxx {

void __verbose_terminate_handler() {
  // A second call (from what() itself, say) only aborts.
  static bool terminating = false;
  if (terminating) std::abort();
  terminating = true;
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    Say("terminate called without an active exception\n");
    std::abort();
  }
  Say("terminate called after throwing an instance of '");
  Say(type->name());
  Say("'\n");
  try {
    throw;
  } catch (const std::exception& exception) {
    Say("  what():  ");
    Say(exception.what());
    Say("\n");
  } catch (...) {
  }
  std::abort();
}

}  // namespace __gnu_cxx
