// The signature library against sha256sum, in one run, on the same 30 MiB
// package, with the ratios printed at the end:
//
//   BM_LibrarySha256   read the package in 64 KiB pieces and hash it with
//                      the library's streaming SHA-256 (qv_signature)
//   BM_Sha256sum       sha256sum of the same file (a process of its own,
//                      timed by the CPU time the kernel charges to it)
//   BM_Sign            "upgrade-package sign --key KEY" of the same package:
//                      the device's walk, then the copy that is hashed and
//                      renamed over the package (timed the same way)
//
// The table goes to standard error and the ratios to standard output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "fileutil/unique_fd.h"
#include "package/sha256.h"
#include "package/signature_keys.h"

namespace {

using qv::upgrader::utils::UniqueFd;

constexpr uint64_t kPayloadBytes = 30ull << 20;

std::string PackagePath() { return qv::bench::ScratchDirectory() + "/qv-bench-signed.pkg"; }
std::string KeyPath() { return qv::bench::ScratchDirectory() + "/qv-bench-signing.key"; }

bool MakeInputs() {
  std::string error;
  if (!qv::bench::MakePackage(PackagePath(), qv::bench::SplitEvenly(kPayloadBytes, 5), error)) {
    std::fprintf(stderr, "qv_signature_bench: cannot write the package: %s\n", error.c_str());
    return false;
  }
  qv::upgradeFile::Ed25519Seed seed{};
  if (!qv::upgradeFile::Ed25519PrivateKey::Generate(seed)) return false;
  const std::string pem = qv::upgradeFile::PrivateKeyPem(seed);
  unlink(KeyPath().c_str());
  const UniqueFd fd(open(KeyPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  return fd.Valid() && write(fd.Get(), pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
}

bool LibrarySha256() {
  const UniqueFd fd(open(PackagePath().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  std::vector<unsigned char> buffer(64 * 1024);
  qv::upgradeFile::Sha256 hash;
  ssize_t got = 0;
  while ((got = read(fd.Get(), buffer.data(), buffer.size())) > 0) {
    hash.Update(buffer.data(), static_cast<std::size_t>(got));
  }
  const qv::upgradeFile::Sha256Digest digest = hash.Finish();
  benchmark::DoNotOptimize(digest);
  return got == 0;
}

void BM_LibrarySha256(benchmark::State& state) {
  for (auto _ : state) {
    if (!LibrarySha256()) {
      state.SkipWithError("reading the package failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayloadBytes));
}

void RunChild(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    double seconds = 0;
    if (!qv::bench::ChildCpuSeconds(argv, seconds)) {
      state.SkipWithError((argv[0] + " failed").c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayloadBytes));
}

void BM_Sha256sum(benchmark::State& state) { RunChild(state, {"sha256sum", PackagePath()}); }
void BM_Sign(benchmark::State& state) {
  // Both given, as a release script gives them: nothing is read for them.
  RunChild(state, {QV_UPGRADE_PACKAGE_PATH, "sign", "--key", KeyPath(), "--security-version", "1",
                   "--device-class", "bench-board", PackagePath()});
}

// CPU time, system time included (reading and writing is part of the work);
// the median of seven repetitions, run in random interleaving (see main).
#define QV_SIGNATURE_BENCHMARK(function) \
  BENCHMARK(function)                    \
      ->Unit(benchmark::kMillisecond)    \
      ->MinTime(0.5)                     \
      ->Repetitions(7)                   \
      ->ReportAggregatesOnly(true)
QV_SIGNATURE_BENCHMARK(BM_LibrarySha256);
QV_SIGNATURE_BENCHMARK(BM_Sha256sum)->UseManualTime();
QV_SIGNATURE_BENCHMARK(BM_Sign)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (!qv::bench::InitializeInterleaved(argc, argv)) return 1;
  if (!MakeInputs()) return 1;
  qv::bench::TimeKeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double sha256sum = reporter.RealSeconds("BM_Sha256sum");
  // Throughput is bytes over time: the inverse ratio of the times.
  qv::bench::PrintRatio(STDOUT_FILENO, "SHA-256 throughput, library / sha256sum", sha256sum,
                        reporter.CpuSeconds("BM_LibrarySha256"));
  qv::bench::PrintRatio(STDOUT_FILENO, "sign time / sha256sum", reporter.RealSeconds("BM_Sign"),
                        sha256sum);
  unlink(PackagePath().c_str());
  unlink(KeyPath().c_str());
  return 0;
}
