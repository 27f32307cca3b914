// Whether positions 2-4 fit the fresh RAM disk and "/tmp/", on devices with
// a chosen free space (the sandbox's "/" is a tmpfs of 4 KiB blocks).
#include "driver/extraction_fit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/device_sandbox.h"

namespace qv::upgrader {
namespace {

using sandbox::DeviceEntry;

constexpr uint64_t kFree = 1u << 20;

struct Case {
  const char* name;
  std::vector<PlannedExtraction> extractions;
  std::string reason;  // empty: they fit
};

// The stale entries at the destinations: a regular file of 64 KiB, one of
// 64 KiB with a second name, a link to a file of 64 KiB, and another user's
// file of 64 KiB (which that user may hold open, so that its removal frees
// nothing).
sandbox::DeviceLayout Device() {
  sandbox::DeviceLayout layout;
  layout.rootFreeBytes = kFree;
  layout.entries.push_back(DeviceEntry::SizedFile("/tmp/stale", 65536));
  layout.entries.push_back(DeviceEntry::SizedFile("/tmp/linked", 65536));
  layout.entries.push_back(DeviceEntry::SizedFile("/var/target", 65536));
  layout.entries.push_back(DeviceEntry::Symlink("/tmp/link", "/var/target"));
  layout.entries.push_back(DeviceEntry::SizedFile("/tmp/theirs", 65536));
  layout.backgroundCommands.push_back("ln /tmp/linked /var/second && touch " +
                                      std::string(sandbox::RecordDirectory()) +
                                      "/ready && exec sleep 600");
  layout.backgroundReadyFiles.push_back(std::string(sandbox::RecordDirectory()) + "/ready");
  layout.backgroundCommands.push_back("chown 1000:1000 /tmp/theirs && touch " +
                                      std::string(sandbox::RecordDirectory()) +
                                      "/owned && exec sleep 600");
  layout.backgroundReadyFiles.push_back(std::string(sandbox::RecordDirectory()) + "/owned");
  return layout;
}

TEST(ExtractionFitTest, RamDiskPagesAndFreeBlocksWithTheStaleFilesCredit) {
  const std::string tmp = "Not enough space in /tmp/ for the inner files: ";
  const Case cases[] = {
      // Fits the RAM disk exactly, and then not "/tmp/".
      {"exactly the RAM disk",
       {{31457280 - 8192, "/tmp/a"}, {1, "/tmp/b"}, {4096, "/tmp/c"}},
       tmp + "31457280 bytes needed, " + std::to_string(kFree) + " available"},
      {"a byte into another page",
       {{31457280 - 8191, "/tmp/a"}, {1, "/tmp/b"}, {4096, "/tmp/c"}},
       "Inner files need 31461376 bytes; the RAM disk holds 31457280"},
      {"the free space exactly", {{kFree - 4096, "/tmp/a"}, {1, "/tmp/b"}, {0, "/tmp/c"}}, ""},
      {"a byte more",
       {{kFree - 4095, "/tmp/a"}, {1, "/tmp/b"}, {0, "/tmp/c"}},
       tmp + std::to_string(kFree + 4096) + " bytes needed, " + std::to_string(kFree) +
           " available"},
      {"a stale file of one name counts",
       {{kFree + 65536, "/tmp/stale"}, {0, "/tmp/b"}, {0, "/tmp/c"}},
       ""},
      {"one with a second name or a link does not",
       {{kFree + 1, "/tmp/linked"}, {0, "/tmp/link"}, {0, "/tmp/none"}},
       tmp + std::to_string(kFree + 4096) + " bytes needed, " + std::to_string(kFree) +
           " available"},
      {"another user's file does not",
       {{kFree + 1, "/tmp/theirs"}, {0, "/tmp/b"}, {0, "/tmp/c"}},
       tmp + std::to_string(kFree + 4096) + " bytes needed, " + std::to_string(kFree) +
           " available"},
      {"the credit shows in the figure",
       {{kFree + 65536 + 1, "/tmp/stale"}, {0, "/tmp/b"}, {0, "/tmp/c"}},
       tmp + std::to_string(kFree + 65536 + 4096) + " bytes needed, " +
           std::to_string(kFree + 65536) + " available"},
  };
  for (const Case& c : cases) {
    sandbox::RunResult result;
    std::string error;
    ASSERT_TRUE(sandbox::RunFunction(
        Device(),
        [&c] {
          std::string reason = "unchanged";
          const bool fit = ExtractionsFit(c.extractions, reason);
          if (c.reason.empty()) return fit && reason == "unchanged" ? 0 : 1;
          return !fit && reason == c.reason ? 0 : 1;
        },
        result, error))
        << error;
    EXPECT_EQ(result.exitStatus, 0) << c.name;
  }
}

TEST(ExtractionFitTest, UnmeasurableScratchSpaceIsNoReasonToStop) {
  std::string reason = "unchanged";
  EXPECT_TRUE(ExtractionsFit({{20u << 20, "/nonexistent/a"}}, reason, "/nonexistent/"));
  EXPECT_EQ(reason, "unchanged");
}

}  // namespace
}  // namespace qv::upgrader
