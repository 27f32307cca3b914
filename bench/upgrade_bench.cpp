// A whole upgrade of a 28 MiB package in the device sandbox, timed.
//
// A run's wall-clock time includes the sandbox's set-up (copying the package
// into the device among other things), the program's fixed one-second pause
// and the hand-off. To see what the package itself costs, every run with the
// package ("ud-package", found and installed) is paired with a run of an
// equal device in which the same bytes lie under a name discovery does not
// match ("xx-package"): same set-up, same pause, same hand-off, no package
// stage. The difference of the medians is the package stage: verification,
// extraction, the RAM disk's re-creation, the moves and the validator.
//
//   qv_upgrade_bench [runs]     runs of each kind, alternating (default 5)
//
// Needs root, like every sandbox run.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "package/package_writer.h"
#include "sandbox/device_sandbox.h"
#include "sandbox/upgrader_device.h"

namespace {

constexpr uint64_t kPackagePayloadBytes = 28ull << 20;

std::string ValidatorScript() {
  return "#!/bin/sh\n"
         "[ -s \"$1\" ] && [ -s \"$2\" ]\n";
}

// Five inner files: two small ones never extracted, the validator, and a
// kernel image and a file-system database sharing the rest.
bool WritePackage(const std::string& path, std::string& error) {
  std::vector<qv::upgradeFile::InnerFileSource> innerFiles;
  innerFiles.push_back(qv::upgradeFile::InnerFileSource::FromBytes("position zero\n"));
  innerFiles.push_back(qv::upgradeFile::InnerFileSource::FromBytes("position one\n"));
  innerFiles.push_back(qv::upgradeFile::InnerFileSource::FromBytes(ValidatorScript()));
  uint64_t used = 0;
  for (const auto& file : innerFiles) used += file.payloadBytes.size();
  const uint64_t rest = kPackagePayloadBytes - used;
  uint32_t state = qv::bench::kPseudoRandomSeed;
  for (uint64_t size : {rest / 2, rest - rest / 2}) {
    innerFiles.push_back(qv::upgradeFile::InnerFileSource::FromBytes(
        qv::bench::PseudoRandomBytes(static_cast<std::size_t>(size), state)));
  }
  qv::upgradeFile::PackageWriter writer;
  if (!writer.Write(path, qv::upgradeFile::PackageFields{}, innerFiles)) {
    error = writer.ErrorMessage();
    return false;
  }
  return true;
}

qv::sandbox::DeviceLayout Device(const std::string& packageHostPath, const std::string& name) {
  qv::sandbox::DeviceLayout layout;
  layout.entries.push_back(
      qv::sandbox::DeviceEntry::File(qv::sandbox::kFeederPath, qv::sandbox::FeederScript(), 0755));
  layout.entries.push_back(
      qv::sandbox::DeviceEntry::HostFile("/tmp/ramdisk/" + name, packageHostPath, 0644));
  return layout;
}

// Runs the upgrader once; the seconds of the whole sandbox run, or a
// negative number when the run failed or did not end as `expectedStatus`.
double TimedRun(const qv::sandbox::DeviceLayout& layout, int expectedStatus) {
  const qv::sandbox::ProgramRun run =
      qv::sandbox::UpgraderRun({QV_UPGRADER_PATH, ""}, {qv::sandbox::kFeederPath});
  qv::sandbox::RunResult result;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  const bool ran = qv::sandbox::RunProgram(layout, run, result, error);
  const auto end = std::chrono::steady_clock::now();
  if (!ran) {
    std::fprintf(stderr, "qv_upgrade_bench: the device could not be set up: %s\n", error.c_str());
    return -1;
  }
  if (!result.exited || result.exitStatus != expectedStatus) {
    std::fprintf(stderr,
                 "qv_upgrade_bench: the upgrader ended with status %d (signal %d), not %d\n",
                 result.exitStatus, result.termSignal, expectedStatus);
    return -1;
  }
  return std::chrono::duration<double>(end - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) {
    std::fprintf(stderr, "usage: qv_upgrade_bench [runs]\n");
    return 2;
  }
  char directory[] = "/tmp/qv-upgrade-bench-XXXXXX";
  if (mkdtemp(directory) == nullptr) {
    std::perror("qv_upgrade_bench: mkdtemp");
    return 1;
  }
  const std::string packagePath = std::string(directory) + "/package";
  std::string error;
  if (!WritePackage(packagePath, error)) {
    std::fprintf(stderr, "qv_upgrade_bench: cannot write the package: %s\n", error.c_str());
    rmdir(directory);
    return 1;
  }

  const qv::sandbox::DeviceLayout withPackage = Device(packagePath, "ud-package");
  const qv::sandbox::DeviceLayout withoutPackage = Device(packagePath, "xx-package");
  std::vector<double> upgrade;
  std::vector<double> control;
  bool ok = true;
  for (int i = 0; ok && i < runs; ++i) {
    const double withTime = TimedRun(withPackage, 1);
    const double withoutTime = TimedRun(withoutPackage, 0);
    ok = withTime >= 0 && withoutTime >= 0;
    upgrade.push_back(withTime);
    control.push_back(withoutTime);
  }
  unlink(packagePath.c_str());
  rmdir(directory);
  if (!ok) return 1;

  const double upgradeMedian = Median(upgrade);
  const double controlMedian = Median(control);
  std::printf(
      "Whole upgrade, 28 MiB package, median of %d sandbox runs: %.3f s (%.3f s apart from the 1 s "
      "pause)\n",
      runs, upgradeMedian, upgradeMedian - 1.0);
  std::printf("Equal run without a package stage: %.3f s\n", controlMedian);
  std::printf("Package stage (verify, extract, re-create the RAM disk, move, validate): %.3f s\n",
              upgradeMedian - controlMedian);
  return 0;
}
