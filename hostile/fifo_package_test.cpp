// A FIFO where the package should be: the reader must refuse it at once
// instead of waiting for a writer that never comes (which on the device
// would keep the run from ever reaching the hand-off). Runs on the host:
// library code on a temporary directory. The reader runs in a child process
// with an alarm, so a regression fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "package/upgrade_file.h"
#include "testsupport/package_bytes.h"
#include "testsupport/run_with_alarm.h"
#include "testsupport/scoped_temp_dir.h"

namespace qv::hostile {
namespace {

TEST(FifoPackageTest, ParseFileRefusesAFifoWithoutWaitingForAWriter) {
  testsupport::ScopedTempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string fifo = dir.File("ud-package");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int status = testsupport::RunWithAlarm([&] {
    upgradeFile::UpgradeFile reader(fifo);
    if (reader.ParseFile()) return 1;
    return reader.ErrorMessage() == "Unable to read header bytes" ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "-1: the reader blocked on the FIFO; 1: accepted; 2: other message";
}

TEST(FifoPackageTest, ExtractFileRefusesAPackageReplacedByAFifo) {
  testsupport::ScopedTempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string package = dir.File("ud-package");
  ASSERT_TRUE(testsupport::WriteFileBytes(package, testsupport::BuildPackageBytes({"payload"})));
  const int status = testsupport::RunWithAlarm([&] {
    upgradeFile::UpgradeFile reader(package);
    if (!reader.ParseFile()) return 3;
    if (::unlink(package.c_str()) != 0 || ::mkfifo(package.c_str(), 0644) != 0) return 4;
    if (reader.ExtractFile(0, dir.File("extracted"))) return 1;
    // A FIFO cannot seek to the payload.
    return reader.ErrorMessage() == "Unable to find internal file in " + package +
                                        ": error: " + std::strerror(ESPIPE)
               ? 0
               : 2;
  });
  EXPECT_EQ(status, 0) << "-1: extraction blocked on the FIFO; 1: succeeded; 2: other message";
}

}  // namespace
}  // namespace qv::hostile
