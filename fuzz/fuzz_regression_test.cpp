// Replays the fuzz checks in the normal build: over every seed, over every
// truncation of the seed packages, and over every input kept in
// regressions/<target>/ (each an input that once showed a fault). A check
// that fails aborts the test binary with the condition that failed.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "fuzz/seed_corpus.h"
#include "testsupport/package_bytes.h"
#include "testsupport/stdout_capture.h"

namespace qv::fuzz {
namespace {

using CheckFunction = void (*)(const uint8_t*, std::size_t);

CheckFunction CheckFor(const std::string& target) {
  if (target == "outer_header") return &CheckOuterHeader;
  if (target == "inner_header") return &CheckInnerHeader;
  if (target == "md5") return &CheckMd5;
  if (target == "parse_file") return &CheckParseFile;
  if (target == "signature_block") return &CheckSignatureBlock;
  return nullptr;
}

void RunCheck(CheckFunction check, const std::string& bytes) {
  check(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The regular files in `directory`, sorted; none when it does not exist.
std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> paths;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return paths;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "README.md") continue;
    paths.push_back(directory + "/" + name);
  }
  ::closedir(listing);
  std::sort(paths.begin(), paths.end());
  return paths;
}

class FuzzRegressionTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { PrepareParseFileCheck(false); }
};

TEST_P(FuzzRegressionTest, SeedsPassTheCheck) {
  const CheckFunction check = CheckFor(GetParam());
  ASSERT_NE(check, nullptr);
  const auto seeds = SeedInputs(GetParam());
  ASSERT_FALSE(seeds.empty());
  testsupport::CaptureStdout([&] {
    for (const auto& seed : seeds) RunCheck(check, seed.second);
  });
}

TEST_P(FuzzRegressionTest, KeptInputsPassTheCheck) {
  const CheckFunction check = CheckFor(GetParam());
  ASSERT_NE(check, nullptr);
  const std::vector<std::string> paths =
      FilesIn(std::string(QV_FUZZ_REGRESSIONS_DIR) + "/" + GetParam());
  testsupport::CaptureStdout([&] {
    for (const std::string& path : paths) {
      std::string bytes;
      ASSERT_TRUE(testsupport::ReadFileBytes(path, bytes)) << path;
      RunCheck(check, bytes);
    }
  });
  std::cout << GetParam() << ": " << paths.size() << " kept inputs replayed\n";
}

TEST_P(FuzzRegressionTest, EveryTruncationOfEverySeedPassesTheCheck) {
  const CheckFunction check = CheckFor(GetParam());
  ASSERT_NE(check, nullptr);
  testsupport::CaptureStdout([&] {
    for (const auto& seed : SeedInputs(GetParam())) {
      for (std::size_t length = 0; length < seed.second.size(); ++length) {
        RunCheck(check, seed.second.substr(0, length));
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressionTest, ::testing::ValuesIn(TargetNames()),
                         [](const ::testing::TestParamInfo<std::string>& target) {
                           return target.param;
                         });

}  // namespace
}  // namespace qv::fuzz
