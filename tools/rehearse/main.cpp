// rehearse: one real run of the upgrader on a sandboxed device, told as a story.
#include <string>
#include <vector>

#include "tools/rehearse/rehearse.h"

int main(int argc, char** argv) {
  return qv::tools::rehearse::RunRehearse(std::vector<std::string>(argv + 1, argv + argc));
}
