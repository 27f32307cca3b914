// Writes the seed corpus of every fuzz target: make_seed_corpus DIRECTORY
// creates DIRECTORY/<target>/<seed> for each target and seed.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzz/seed_corpus.h"

namespace {

// Creates one level only, so the parent must already exist. EEXIST counts as success, which lets a
// second run refill an existing corpus; it also lets a plain file at that path through, and
// opening a seed below it then fails.
bool MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  std::fprintf(stderr, "Couldn't create directory %s: error: %s\n", path.c_str(),
               std::strerror(errno));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  if (!MakeDirectory(root)) return 1;
  for (const std::string& target : qv::fuzz::TargetNames()) {
    const std::string directory = root + "/" + target;
    if (!MakeDirectory(directory)) return 1;
    for (const auto& [name, bytes] : qv::fuzz::SeedInputs(target)) {
      const std::string path = directory + "/" + name;
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
      // Closing first flushes the buffered bytes, so this one test sees a failed open, write or
      // flush; tested before the close, a full disk could go unnoticed.
      if (!out) {
        std::fprintf(stderr, "Couldn't write seed %s\n", path.c_str());
        return 1;
      }
    }
  }
  return 0;
}
