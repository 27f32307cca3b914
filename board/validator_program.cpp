// A validator that is a static ARM program, as a device maker's would be:
// "fs-validator KERNEL_IMAGE FILESYSTEM_DB" checks that both files can be
// read, says on standard output what it checked and on which machine, and
// exits with 0, or with 1 when a file cannot be read. The rehearsal tests
// put it in a package at position 2.
#include <sys/utsname.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fs-validator KERNEL_IMAGE FILESYSTEM_DB\n");
    return 2;
  }
  struct utsname machine {};
  uname(&machine);
  for (int i = 1; i < 3; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      std::printf("validator program: cannot read %s\n", argv[i]);
      return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::printf("validator program: %s holds %zu bytes\n", argv[i], bytes.size());
  }
  std::printf("validator program: ran on %s, kernel %s; exiting with 0\n", machine.machine,
              machine.release);
  return 0;
}
