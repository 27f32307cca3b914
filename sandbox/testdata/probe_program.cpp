// A small dynamically linked program for the sandbox's tests: prints its
// arguments, writes to standard error and the system log, runs the command
// lines it is given through the shell, and exits with the status asked for.
//   probe_program [sh:COMMAND]... [exit:N]
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  int status = 0;
  std::printf("argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) std::printf("argv[%d]=%s\n", i, argv[i]);
  std::fprintf(stderr, "probe on stderr\n");
  syslog(LOG_ERR, "probe error\n");
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "sh:", 3) == 0) {
      std::fflush(stdout);
      const int result = std::system(argv[i] + 3);
      std::printf("system=%d\n", result);
    } else if (std::strncmp(argv[i], "exit:", 5) == 0) {
      status = std::atoi(argv[i] + 5);
    }
  }
  return status;
}
