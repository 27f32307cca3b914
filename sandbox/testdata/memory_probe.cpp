// A statically linked, never sanitized program for the address-space limit
// of the sandbox: allocates the number of bytes given by each argument in
// turn, keeps them, and prints "N: allocated" or "N: failed" for each, then
// whether the shell (a process of its own) still starts.
//   memory_probe BYTES...
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const unsigned long long bytes = std::strtoull(argv[i], nullptr, 10);
    void* block = std::malloc(bytes);
    // Touched, so that an allocation granted only on paper would show.
    if (block != nullptr) std::memset(block, 1, bytes);
    std::printf("%s: %s\n", argv[i], block != nullptr ? "allocated" : "failed");
  }
  std::fflush(stdout);
  std::printf("system=%d\n", std::system("true"));
  return 0;
}
