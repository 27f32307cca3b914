// The removal walk at the extraction destinations (fileutil/path_removal.h)
// against coreutils' `rm -rf`, in one run, on the same trees on one tmpfs
// (the scratch directory, /dev/shm unless QV_BENCH_DIR says otherwise):
//
//   BM_RemovePathWide / BM_RmRfWide   100,000 empty subdirectories in one
//                                     directory
//   BM_RemovePathDeep / BM_RmRfDeep   a chain of directories 10,000 deep
//
// Each repetition builds its tree afresh (not timed) and removes it once;
// the time is CPU time, system time included (the walk's work is mostly the
// kernel's): the thread's for the walk, what the kernel charges to the
// child for rm. The table goes to standard error and the ratios to standard
// output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/bench_support.h"
#include "fileutil/path_removal.h"

namespace {

constexpr int kWideSubdirectories = 100000;
constexpr int kDeepLevels = 10000;

std::string TreePath() { return qv::bench::ScratchDirectory() + "/qv-bench-removal"; }

bool MakeWide(const std::string& top) {
  if (::mkdir(top.c_str(), 0755) != 0) return false;
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (int i = 0; ok && i < kWideSubdirectories; ++i) {
    ok = ::mkdirat(fd, ("d" + std::to_string(i)).c_str(), 0755) == 0;
  }
  ::close(fd);
  return ok;
}

bool MakeDeep(const std::string& top) {
  if (::mkdir(top.c_str(), 0755) != 0) return false;
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; fd >= 0 && level < kDeepLevels; ++level) {
    const int child =
        ::mkdirat(fd, "d", 0755) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    fd = child;
  }
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

double ThreadCpuSeconds() {
  struct rusage usage;
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <bool (*Make)(const std::string&), bool kWalk>
void Remove(benchmark::State& state) {
  const std::string top = TreePath();
  for (auto _ : state) {
    int error = 0;
    qv::upgrader::utils::RemovePath(top, error);  // a leftover of an interrupted run
    if (!Make(top)) {
      state.SkipWithError("cannot build the tree");
      break;
    }
    double seconds = 0;
    bool removed = false;
    if (kWalk) {
      const double before = ThreadCpuSeconds();
      removed = qv::upgrader::utils::RemovePath(top, error);
      seconds = ThreadCpuSeconds() - before;
    } else {
      removed = qv::bench::ChildCpuSeconds({"rm", "-rf", top}, seconds);
    }
    if (!removed || ::access(top.c_str(), F_OK) == 0) {
      state.SkipWithError("the tree was not removed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_RemovePathWide(benchmark::State& state) { Remove<MakeWide, true>(state); }
void BM_RmRfWide(benchmark::State& state) { Remove<MakeWide, false>(state); }
void BM_RemovePathDeep(benchmark::State& state) { Remove<MakeDeep, true>(state); }
void BM_RmRfDeep(benchmark::State& state) { Remove<MakeDeep, false>(state); }

#define QV_REMOVAL_BENCHMARK(function) \
  BENCHMARK(function)                  \
      ->Unit(benchmark::kMillisecond)  \
      ->Iterations(1)                  \
      ->Repetitions(7)                 \
      ->UseManualTime()                \
      ->ReportAggregatesOnly(true)
QV_REMOVAL_BENCHMARK(BM_RemovePathWide);
QV_REMOVAL_BENCHMARK(BM_RmRfWide);
QV_REMOVAL_BENCHMARK(BM_RemovePathDeep);
QV_REMOVAL_BENCHMARK(BM_RmRfDeep);

}  // namespace

int main(int argc, char** argv) {
  if (!qv::bench::InitializeInterleaved(argc, argv)) return 1;
  qv::bench::TimeKeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  qv::bench::PrintRatio(STDOUT_FILENO, "Removal walk time / rm -rf, 100,000 subdirectories",
                        reporter.RealSeconds("BM_RemovePathWide"),
                        reporter.RealSeconds("BM_RmRfWide"));
  qv::bench::PrintRatio(STDOUT_FILENO, "Removal walk time / rm -rf, a chain 10,000 deep",
                        reporter.RealSeconds("BM_RemovePathDeep"),
                        reporter.RealSeconds("BM_RmRfDeep"));
  return 0;
}
