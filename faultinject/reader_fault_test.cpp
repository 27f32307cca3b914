// Every open, read, lseek, write and close that the package reader makes is
// failed in turn (and every read and write also cut short) while it parses
// and extracts a small three-file package. Whatever fails, the reader must
// not crash, must close every descriptor it opened, must report the step
// that failed, and must leave the destination as extraction promises.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <set>

#include "faultinject/fault_injector.h"
#include "package/upgrade_file.h"
#include "testsupport/package_bytes.h"
#include "testsupport/scoped_temp_dir.h"
#include "testsupport/stdout_capture.h"

namespace qv::faultinject {
namespace {

using upgradeFile::UpgradeFile;

// Payload sizes chosen so that every kind of read occurs: an inner file that
// fits one chunk, an empty one, and one of two chunks (1,024 and 476 bytes).
std::vector<std::string> Payloads() {
  std::string large(1500, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + 3);
  return {"0123456789", "", large};
}

std::set<std::string> OpenDescriptors() {
  std::set<std::string> names;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return names;
  while (const dirent* entry = ::readdir(directory)) names.insert(entry->d_name);
  ::closedir(directory);
  return names;
}

bool Exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

std::string Describe(const Fault& fault) {
  std::string text = std::string(CallName(fault.call)) + " #" + std::to_string(fault.nth);
  if (fault.kind == FaultKind::Short)
    return text + " short to " + std::to_string(fault.shortLength);
  return text + " fails with " + std::strerror(fault.errorNumber);
}

// The faults tried on a call: failures with a few errno values, and for a
// read or write of `requested` bytes, transfers cut short (a read of
// nothing is an early end of file).
std::vector<Fault> FaultsFor(Call call, unsigned nth, std::size_t requested) {
  std::vector<Fault> faults;
  std::vector<int> errors = {EIO};
  if (call == Call::Open) errors = {ENOENT, EACCES, EMFILE};
  if (call == Call::Write) errors = {EIO, ENOSPC, EINTR};
  if (call == Call::Read) errors = {EIO, EINTR};
  if (call == Call::Lseek) errors = {EINVAL};
  if (call == Call::Close) errors = {EIO, EINTR};
  for (int error : errors) {
    Fault fault;
    fault.call = call;
    fault.nth = nth;
    fault.errorNumber = error;
    faults.push_back(fault);
  }
  if (call == Call::Read || call == Call::Write) {
    std::set<std::size_t> lengths = {0, 1, requested / 2, requested - 1};
    for (std::size_t length : lengths) {
      if (length >= requested) continue;
      if (call == Call::Write && length == 0) continue;  // a write of nothing is no transfer
      Fault fault;
      fault.call = call;
      fault.nth = nth;
      fault.kind = FaultKind::Short;
      fault.shortLength = length;
      faults.push_back(fault);
    }
  }
  return faults;
}

class ReaderFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    packagePath = dir.File("ud_package");
    destinationPath = dir.File("extracted");
    ASSERT_TRUE(testsupport::WriteFileBytes(packagePath, testsupport::BuildPackageBytes(payloads)));
  }
  void TearDown() override { Disarm(); }

  // Runs `action` armed with `fault` (or with none), with its progress lines
  // captured, and checks that it left no descriptor open.
  void RunArmed(const Fault* fault, const std::function<void()>& action,
                const std::string& context) {
    const std::set<std::string> before = OpenDescriptors();
    testsupport::CaptureStdout([&] {
      if (fault != nullptr) {
        Arm(*fault);
      } else {
        Arm();
      }
      action();
      Disarm();
    });
    EXPECT_EQ(OpenDescriptors(), before) << context << ": a descriptor was left open";
  }

  const std::vector<std::string> payloads = Payloads();
  testsupport::ScopedTempDir dir;
  std::string packagePath;
  std::string destinationPath;
};

unsigned CountIn(const std::vector<CallRecord>& trace, Call call) {
  unsigned count = 0;
  for (const CallRecord& record : trace) count += record.call == call ? 1 : 0;
  return count;
}

// Bytes the `nth` call of `call` asked for in `trace`.
std::size_t RequestedBy(const std::vector<CallRecord>& trace, Call call, unsigned nth) {
  for (const CallRecord& record : trace) {
    if (record.call == call && record.nth == nth) return record.requested;
  }
  return 0;
}

// The reads ParseFile makes on this package, in order, with the message a
// failure of each one gives: worked out from the payload sizes, not from the
// reader.
std::vector<std::string> ParseReadSteps(const std::vector<std::string>& payloads) {
  std::vector<std::string> steps = {"Unable to read header bytes"};
  for (const std::string& payload : payloads) {
    steps.push_back("Unable to read inner file header");
    for (std::size_t left = payload.size(); left != 0; left -= std::min<std::size_t>(left, 1024)) {
      steps.push_back("Unable to read bytes");
    }
  }
  return steps;
}

TEST_F(ReaderFaultTest, ParseFileSurvivesEveryFailingCall) {
  // A clean run first: the calls the reader makes, to sweep over.
  std::vector<CallRecord> clean;
  bool cleanResult = false;
  RunArmed(
      nullptr,
      [&] {
        UpgradeFile reader(packagePath);
        cleanResult = reader.ParseFile();
        clean = Trace();
      },
      "clean parse");
  ASSERT_TRUE(cleanResult);
  const std::vector<std::string> readSteps = ParseReadSteps(payloads);
  ASSERT_EQ(CountIn(clean, Call::Read), readSteps.size());
  ASSERT_EQ(CountIn(clean, Call::Open), 1u);
  ASSERT_EQ(CountIn(clean, Call::Close), 1u);
  EXPECT_EQ(CountIn(clean, Call::Write), 0u);
  EXPECT_EQ(CountIn(clean, Call::Lseek), 0u);

  unsigned tried = 0;
  for (Call call : {Call::Open, Call::Read, Call::Close}) {
    for (unsigned nth = 1; nth <= CountIn(clean, call); ++nth) {
      for (const Fault& fault : FaultsFor(call, nth, RequestedBy(clean, call, nth))) {
        const std::string context = "ParseFile, " + Describe(fault);
        bool result = false;
        std::string message;
        bool applied = false;
        RunArmed(
            &fault,
            [&] {
              UpgradeFile reader(packagePath);
              result = reader.ParseFile();
              message = reader.ErrorMessage();
              applied = FaultApplied();
            },
            context);
        ASSERT_TRUE(applied) << context;
        ++tried;

        // A signal before any byte moved, and a failing close of a file
        // only read, change nothing about the package.
        const bool harmless = (fault.call == Call::Read && fault.kind == FaultKind::Fail &&
                               fault.errorNumber == EINTR) ||
                              fault.call == Call::Close;
        if (harmless) {
          EXPECT_TRUE(result) << context << ": " << message;
          continue;
        }
        EXPECT_FALSE(result) << context;
        if (fault.call == Call::Open) {
          EXPECT_EQ(message, "Couldn't open file " + packagePath +
                                 ": error: " + std::strerror(fault.errorNumber))
              << context;
        } else {
          EXPECT_EQ(message, readSteps[nth - 1]) << context;
        }
      }
    }
  }
  std::cout << "ParseFile: " << tried << " faults injected\n";
}

TEST_F(ReaderFaultTest, ExtractFileSurvivesEveryFailingCall) {
  UpgradeFile reader(packagePath);
  testsupport::CaptureStdout([&] { ASSERT_TRUE(reader.ParseFile()); });
  ASSERT_EQ(reader.PayloadOffsets().size(), payloads.size());

  unsigned tried = 0;
  for (unsigned position = 0; position < payloads.size(); ++position) {
    const std::string& payload = payloads[position];
    std::vector<CallRecord> clean;
    bool cleanResult = false;
    ::unlink(destinationPath.c_str());
    RunArmed(
        nullptr,
        [&] {
          cleanResult = reader.ExtractFile(position, destinationPath);
          clean = Trace();
        },
        "clean extraction");
    ASSERT_TRUE(cleanResult) << reader.ErrorMessage();
    // Package open, seek, destination open; then the copy; then two closes.
    ASSERT_EQ(CountIn(clean, Call::Open), 2u);
    ASSERT_EQ(CountIn(clean, Call::Lseek), 1u);
    ASSERT_EQ(CountIn(clean, Call::Close), 2u);
    const int destinationFd = clean[2].call == Call::Open ? static_cast<int>(clean[2].result) : -2;
    ASSERT_EQ(clean[2].path, destinationPath);

    for (Call call : {Call::Open, Call::Lseek, Call::Read, Call::Write, Call::Close}) {
      for (unsigned nth = 1; nth <= CountIn(clean, call); ++nth) {
        for (const Fault& fault : FaultsFor(call, nth, RequestedBy(clean, call, nth))) {
          const std::string context =
              "ExtractFile(" + std::to_string(position) + "), " + Describe(fault);
          // Every other fault meets a destination that already holds more
          // bytes than any payload: a failure before the destination is
          // opened must leave it alone, one after must leave only what this
          // call wrote.
          ::unlink(destinationPath.c_str());
          const bool destinationExisted = tried % 2 == 1;
          const std::string oldContents(3000, 'J');
          if (destinationExisted) {
            ASSERT_TRUE(testsupport::WriteFileBytes(destinationPath, oldContents));
          }
          bool result = false;
          bool applied = false;
          std::vector<CallRecord> trace;
          RunArmed(
              &fault,
              [&] {
                result = reader.ExtractFile(position, destinationPath);
                applied = FaultApplied();
                trace = Trace();
              },
              context);
          ASSERT_TRUE(applied) << context;
          ++tried;
          const std::string& message = reader.ErrorMessage();
          const std::string errorText =
              fault.kind == FaultKind::Fail ? std::strerror(fault.errorNumber) : "";

          // Before the destination is opened nothing may be created; what
          // was there is removed only once the package is open at the
          // payload, just before the new destination is made.
          const bool beforeDestination = call == Call::Lseek || (call == Call::Open);
          if (beforeDestination) {
            EXPECT_FALSE(result) << context;
            if (call == Call::Open && nth == 2) {
              EXPECT_FALSE(Exists(destinationPath)) << context << ": destination left";
            } else if (destinationExisted) {
              std::string kept;
              ASSERT_TRUE(testsupport::ReadFileBytes(destinationPath, kept)) << context;
              EXPECT_EQ(kept, oldContents) << context << ": destination changed";
            } else {
              EXPECT_FALSE(Exists(destinationPath)) << context << ": destination created";
            }
            if (call == Call::Open && nth == 1) {
              EXPECT_EQ(message,
                        "Couldn't open upgrade file " + packagePath + ": error: " + errorText)
                  << context;
            } else if (call == Call::Open) {
              EXPECT_EQ(message, "Couldn't open extraction file " + destinationPath +
                                     ": error: " + errorText)
                  << context;
            } else {
              EXPECT_EQ(message,
                        "Unable to find internal file in " + packagePath + ": error: " + errorText)
                  << context;
            }
            continue;
          }

          std::string written;
          const bool writeFailed = !result && (call == Call::Write || call == Call::Close);
          if (!result && (writeFailed || call == Call::Read)) {
            // A failed read or write removes the partial destination.
            EXPECT_FALSE(Exists(destinationPath)) << context << ": partial destination left";
          } else {
            ASSERT_TRUE(testsupport::ReadFileBytes(destinationPath, written)) << context;
          }

          const bool transient = fault.kind == FaultKind::Fail && fault.errorNumber == EINTR &&
                                 (call == Call::Read || call == Call::Write);
          const bool shortTransfer =
              fault.kind == FaultKind::Short && !(call == Call::Read && fault.shortLength == 0);
          if (transient || shortTransfer) {
            EXPECT_TRUE(result) << context << ": " << message;
            EXPECT_EQ(written, payload) << context;
          } else if (call == Call::Read) {
            EXPECT_FALSE(result) << context;
            EXPECT_EQ(message, "Error reading internal file to extract") << context;
          } else if (call == Call::Write) {
            EXPECT_FALSE(result) << context;
            EXPECT_EQ(message,
                      "Couldn't write extraction file " + destinationPath + ": error: " + errorText)
                << context;
          } else {
            // A failing close of the destination may be the first report of
            // lost data, so it fails the extraction; the package's close
            // only ends a read and changes nothing.
            ASSERT_EQ(call, Call::Close);
            if (!writeFailed) {
              EXPECT_EQ(written, payload) << context;
            }
            const CallRecord* closing = nullptr;
            for (const CallRecord& record : trace) {
              if (record.call == Call::Close && record.injected) closing = &record;
            }
            ASSERT_NE(closing, nullptr) << context;
            if (closing->fd == destinationFd) {
              EXPECT_FALSE(result) << context;
              EXPECT_EQ(message, "Couldn't write extraction file " + destinationPath +
                                     ": error: " + errorText)
                  << context;
            } else {
              EXPECT_TRUE(result) << context << ": " << message;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(reader.PayloadOffsets().size(), payloads.size()) << "extraction changed the lists";
  std::cout << "ExtractFile: " << tried << " faults injected\n";
}

// The total over the whole binary, for the figures.
class FaultSummary : public ::testing::Environment {
 public:
  void TearDown() override {
    std::cout << "Faults injected in total: " << TotalFaultsInjected() << "\n";
  }
};

const auto* const kSummary = ::testing::AddGlobalTestEnvironment(new FaultSummary);

}  // namespace
}  // namespace qv::faultinject
