// qv-mark LABEL...: marks a moment of a board run (board/mark.h), for the
// board's start-up.
#include "board/mark.h"

#include <string>

int main(int argc, char** argv) {
  std::string label;
  for (int i = 1; i < argc; ++i) label += (i > 1 ? " " : "") + std::string(argv[i]);
  qv::board::Mark(label);
  return 0;
}
