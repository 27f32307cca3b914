// Shared pieces of the package benchmarks: deterministic test packages on
// disk, a reporter that keeps each benchmark's time for the ratios printed
// after the run, and a way to keep the reader's progress lines off the
// benchmark table.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qv::bench {

// `size` bytes of a fixed pseudo-random sequence (xorshift32), continued
// from and advancing `state`, so every run benchmarks the same bytes.
std::string PseudoRandomBytes(std::size_t size, uint32_t& state);

// The start of every sequence of benchmark bytes.
constexpr uint32_t kPseudoRandomSeed = 2463534242u;

// Writes a package of one inner file per entry of `payloadSizes` to `path`,
// payloads filled with a fixed pseudo-random sequence, with the project's
// PackageWriter. False with `error` set when that failed.
bool MakePackage(const std::string& path, const std::vector<uint32_t>& payloadSizes,
                 std::string& error);

// `count` payload sizes that add up to `totalBytes` (the last takes the rest).
std::vector<uint32_t> SplitEvenly(uint64_t totalBytes, unsigned count);

// A directory for benchmark files: $QV_BENCH_DIR, else /dev/shm (a tmpfs,
// like the device's RAM disk, so no disk write-back disturbs the timing),
// else /tmp.
std::string ScratchDirectory();

// Points descriptor 1 at /dev/null for the rest of the process, so that the
// reader's flushed progress lines cost what they cost on a quiet console and
// stay out of the table. Returns a descriptor for the real standard output,
// or -1 when that failed.
int SilenceStandardOutput();

// Runs `argv` (found on PATH) with its standard output to /dev/null and
// waits for it. True when it exited with status 0; `seconds` then holds the
// user and system CPU time the kernel charged to it.
bool ChildCpuSeconds(const std::vector<std::string>& argv, double& seconds);

// benchmark::Initialize with the repetitions of the benchmarks run in
// random order, so that a slow spell of the machine spreads over all of them
// instead of hitting one. False when an argument is not Google Benchmark's.
bool InitializeInterleaved(int argc, char** argv);

// Writes "<what>: <numerator / denominator>" to descriptor `out`, when both
// are measured.
void PrintRatio(int out, const char* what, double numerator, double denominator);

// The console table, written to standard error, that also remembers the
// times per iteration of every benchmark (the median when the run has
// repetitions), keyed by the function name without its options.
class TimeKeepingReporter : public benchmark::ConsoleReporter {
 public:
  TimeKeepingReporter();
  void ReportRuns(const std::vector<Run>& runs) override;

  // Seconds per iteration of `name`, or 0 when it did not run. CPU time is
  // the benchmark thread's; "real" time is the wall clock, or what the
  // benchmark measured itself when it uses manual time.
  double CpuSeconds(const std::string& name) const;
  double RealSeconds(const std::string& name) const;

 private:
  std::map<std::string, double> cpuSeconds;
  std::map<std::string, double> realSeconds;
};

}  // namespace qv::bench
