/*
 * Helpers that a benchmark program strings together: build packages, silence descriptor 1, run the
 * benchmarks through the reporter, then print ratios of the times it kept to the saved descriptor.
 * Packages depend only on the requested sizes, because each call restarts the byte sequence from
 * the same seed. A time of 0 stands for "not measured" between the reporter's lookups and the
 * ratio printing.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "package/package_writer.h"

extern char** environ;

namespace qv::bench {

namespace {

bool IsDirectory(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

bool ChildCpuSeconds(const std::vector<std::string>& argv, double& seconds) {
  // posix_spawnp wants mutable, null-terminated pointers, so they point into this copy, which must
  // outlive the call. `argv` needs at least the program name.
  std::vector<std::string> arguments = argv;
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(&argument[0]);
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child, where getrusage would sum all children waited for.
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  // For example, 1 s 250,000 us of user time and 0 s 500,000 us of system time give 1.75.
  seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool InitializeInterleaved(int argc, char** argv) {
  std::vector<char*> arguments(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  // Goes right after the program name, so `argc` must be at least 1. The count is taken before the
  // closing null is added, as with main's own `argc`.
  arguments.insert(arguments.begin() + 1, interleave);
  int argumentCount = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&argumentCount, arguments.data());
  return !benchmark::ReportUnrecognizedArguments(argumentCount, arguments.data());
}

void PrintRatio(int out, const char* what, double numerator, double denominator) {
  // dprintf bypasses stdio's stdout, whose descriptor may point at /dev/null by now. A missing
  // time arrives as 0 and prints nothing.
  if (numerator > 0 && denominator > 0) dprintf(out, "%s: %.3f\n", what, numerator / denominator);
}

std::string PseudoRandomBytes(std::size_t size, uint32_t& state) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    // A state of 0 would stay 0 forever, so the seed must be nonzero. From 1 the steps give 8193,
    // 8193 and 270369 (0x42021), which yields the byte 0x21.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state & 0xff);
  }
  return bytes;
}

bool MakePackage(const std::string& path, const std::vector<uint32_t>& payloadSizes,
                 std::string& error) {
  std::vector<upgradeFile::InnerFileSource> innerFiles;
  // One state runs through all payloads, so inner files of equal size still differ in content.
  uint32_t state = kPseudoRandomSeed;
  for (uint32_t size : payloadSizes) {
    innerFiles.push_back(upgradeFile::InnerFileSource::FromBytes(PseudoRandomBytes(size, state)));
  }
  upgradeFile::PackageWriter writer;
  if (!writer.Write(path, upgradeFile::PackageFields{}, innerFiles)) {
    error = writer.ErrorMessage();
    return false;
  }
  return true;
}

std::vector<uint32_t> SplitEvenly(uint64_t totalBytes, unsigned count) {
  std::vector<uint32_t> sizes;
  uint64_t left = totalBytes;
  for (unsigned i = 1; i <= count; ++i) {
    // 64 MiB in 5 parts: four of 13,421,772 bytes and a last one of 13,421,776. Each part must fit
    // in 32 bits.
    const uint64_t size = i == count ? left : totalBytes / count;
    sizes.push_back(static_cast<uint32_t>(size));
    left -= size;
  }
  return sizes;
}

std::string ScratchDirectory() {
  const char* configured = std::getenv("QV_BENCH_DIR");
  if (configured != nullptr && *configured != '\0') return configured;
  if (IsDirectory("/dev/shm")) return "/dev/shm";
  return "/tmp";
}

int SilenceStandardOutput() {
  // Flushes text already buffered in std::cout while descriptor 1 still leads to the real output.
  std::cout.flush();
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
    if (saved >= 0) close(saved);
    if (null >= 0) close(null);
    return -1;
  }
  close(null);
  return saved;
}

TimeKeepingReporter::TimeKeepingReporter() : ConsoleReporter(OO_Tabular) {
  // The table must avoid std::cout, which is silenced while the benchmarks run.
  SetOutputStream(&std::cerr);
  SetErrorStream(&std::cerr);
}

void TimeKeepingReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
    // With repetitions only the median counts; single repetitions, means and deviations are
    // skipped.
    if (!median && !single) continue;
    const std::string name = run.benchmark_name();
    // Names carry their options ("BM_ParseFile/repeats:5_median"); key on the
    // function name alone.
    const std::string key = name.substr(0, name.find('/'));
    // Adjusted times are in the benchmark's own unit: 250 ms divided by 1,000 is stored as 0.25.
    // Variants of one function share a key, so the last one reported wins.
    const double unitsPerSecond = benchmark::GetTimeUnitMultiplier(run.time_unit);
    cpuSeconds[key] = run.GetAdjustedCPUTime() / unitsPerSecond;
    realSeconds[key] = run.GetAdjustedRealTime() / unitsPerSecond;
  }
}

namespace {

double Find(const std::map<std::string, double>& seconds, const std::string& name) {
  const auto found = seconds.find(name);
  return found == seconds.end() ? 0.0 : found->second;
}

}  // namespace

double TimeKeepingReporter::CpuSeconds(const std::string& name) const {
  return Find(cpuSeconds, name);
}

double TimeKeepingReporter::RealSeconds(const std::string& name) const {
  return Find(realSeconds, name);
}

}  // namespace qv::bench
