// The package reader against the floor that the format allows, in one run,
// on the same files, with the ratios printed at the end:
//
//   BM_ParseFile       UpgradeFile::ParseFile of a 64 MiB package of five
//                      inner files
//   BM_ReadAndDigest   the floor: read the same file in 1,024-byte pieces and
//                      run our MD5 over every piece
//   BM_Md5sum          md5sum of the same file (a process of its own, timed
//                      by the CPU time the kernel charges to it)
//   BM_ExtractFile     UpgradeFile::ExtractFile of a 16 MiB payload
//   BM_CopyLoop        a plain 1,024-byte read/write loop copying the same
//                      bytes to the same destination
//
// For instruction counts under callgrind, one operation at a time:
//
//   qv_package_bench --make-packages            write the two packages
//   qv_package_bench --once=parse|floor|none
//   qv_package_bench --once=extract|copy|none-extract
//
// "none" does everything but the operation; "none-extract" parses the
// extraction package and stops there. Instructions per payload byte =
// (Ir of the operation - Ir of its "none") / payload bytes.
//
// The reader's progress lines go to /dev/null; the table goes to standard
// error and the ratios to standard output.
//
// Built in a signing build (preset signing-release) as
// qv_signing_package_bench: the packages are signed with the test key
// trusted-a, ParseFile is the signing reader (MD5 and SHA-256 in its one
// pass, then the signature check) and the floor adds the signature
// library's SHA-256 (OpenSSL's, package/sha256.h) of every piece.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "fileutil/unique_fd.h"
#include "md5/md5.h"
#include "package/device_reader_guard.h"
#include "package/upgrade_file.h"
#if QV_BENCH_SIGNING
#include "bench/bench_signing.h"
#include "package/sha256.h"
#endif

namespace {

using qv::upgrader::utils::UniqueFd;

constexpr uint64_t kParsePayloadBytes = 64ull << 20;
constexpr unsigned kParseInnerFiles = 5;
constexpr uint64_t kExtractPayloadBytes = 16ull << 20;

std::string ParsePackagePath() { return qv::bench::ScratchDirectory() + "/qv-bench-parse.pkg"; }
std::string ExtractPackagePath() { return qv::bench::ScratchDirectory() + "/qv-bench-extract.pkg"; }
std::string ExtractDestinationPath() {
  return qv::bench::ScratchDirectory() + "/qv-bench-extracted";
}

bool MakePackages() {
  std::string error;
  if (!qv::bench::MakePackage(ParsePackagePath(),
                              qv::bench::SplitEvenly(kParsePayloadBytes, kParseInnerFiles),
                              error) ||
      !qv::bench::MakePackage(ExtractPackagePath(), {static_cast<uint32_t>(kExtractPayloadBytes)},
                              error)) {
    std::fprintf(stderr, "qv_package_bench: cannot write the packages: %s\n", error.c_str());
    return false;
  }
#if QV_BENCH_SIGNING
  for (const std::string& path : {ParsePackagePath(), ExtractPackagePath()}) {
    if (!qv::bench::SignPackageFile(path, QV_BENCH_SIGNING_KEY, 3, error)) {
      std::fprintf(stderr, "qv_package_bench: cannot sign the packages: %s\n", error.c_str());
      return false;
    }
  }
#endif
  return true;
}

bool Parse() {
  qv::upgradeFile::UpgradeFile reader(ParsePackagePath());
  reader.SetGuard(qv::upgradeFile::DeviceReaderGuard());
  return reader.ParseFile();
}

// Everything ParseFile must do at the least: every byte read once through a
// 1,024-byte buffer, every byte digested (MD5, and SHA-256 in a signing
// build).
bool ReadAndDigest() {
  UniqueFd fd(open(ParsePackagePath().c_str(), O_RDONLY));
  if (!fd.Valid()) return false;
  unsigned char buffer[1024];
  md5_state state;
  md5_init(&state);
#if QV_BENCH_SIGNING
  qv::upgradeFile::Sha256 sha256;
#endif
  ssize_t got = 0;
  while ((got = read(fd.Get(), buffer, sizeof buffer)) > 0) {
    md5_append(&state, buffer, static_cast<int>(got));
#if QV_BENCH_SIGNING
    sha256.Update(buffer, static_cast<std::size_t>(got));
#endif
  }
  unsigned char digest[16];
  md5_finish(&state, digest);
  benchmark::DoNotOptimize(digest);
#if QV_BENCH_SIGNING
  const qv::upgradeFile::Sha256Digest sha256Digest = sha256.Finish();
  benchmark::DoNotOptimize(sha256Digest);
#endif
  return got == 0;
}

// Runs md5sum on the parse package; `seconds` receives the user and system
// CPU time of the child.
bool Md5sum(double& seconds) {
  return qv::bench::ChildCpuSeconds({"md5sum", ParsePackagePath()}, seconds);
}

// The reader for the extraction benchmarks, parsed once.
qv::upgradeFile::UpgradeFile& ExtractReader() {
  static qv::upgradeFile::UpgradeFile reader(ExtractPackagePath());
  static const bool parsed = [] {
    reader.SetGuard(qv::upgradeFile::DeviceReaderGuard());
    return reader.ParseFile();
  }();
  (void)parsed;
  return reader;
}

bool Extract() { return ExtractReader().ExtractFile(0, ExtractDestinationPath()); }

// The same copy with nothing but the system calls it needs.
bool CopyLoop() {
  qv::upgradeFile::UpgradeFile& reader = ExtractReader();
  if (reader.PayloadOffsets().empty()) return false;
  UniqueFd in(open(reader.Path().c_str(), O_RDONLY));
  if (!in.Valid() || lseek(in.Get(), reader.PayloadOffsets()[0], SEEK_SET) < 0) return false;
  UniqueFd out(open(ExtractDestinationPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755));
  if (!out.Valid()) return false;
  unsigned char buffer[1024];
  uint64_t remaining = reader.InnerFileAt(0).FileSize();
  while (remaining > 0) {
    const std::size_t chunk = remaining < sizeof buffer ? remaining : sizeof buffer;
    const ssize_t got = read(in.Get(), buffer, chunk);
    if (got <= 0) return false;
    for (ssize_t written = 0; written < got;) {
      const ssize_t put =
          write(out.Get(), buffer + written, static_cast<std::size_t>(got - written));
      if (put < 0) return false;
      written += put;
    }
    remaining -= static_cast<uint64_t>(got);
  }
  return true;
}

void RunOrFail(benchmark::State& state, bool (*operation)(), int64_t bytes) {
  for (auto _ : state) {
    if (!operation()) {
      state.SkipWithError("the operation failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_ParseFile(benchmark::State& state) {
  RunOrFail(state, Parse, static_cast<int64_t>(kParsePayloadBytes));
}
void BM_ReadAndDigest(benchmark::State& state) {
  RunOrFail(state, ReadAndDigest, static_cast<int64_t>(kParsePayloadBytes));
}
void BM_Md5sum(benchmark::State& state) {
  for (auto _ : state) {
    double seconds = 0;
    if (!Md5sum(seconds)) {
      state.SkipWithError("md5sum failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kParsePayloadBytes));
}
void BM_ExtractFile(benchmark::State& state) {
  RunOrFail(state, Extract, static_cast<int64_t>(kExtractPayloadBytes));
}
void BM_CopyLoop(benchmark::State& state) {
  RunOrFail(state, CopyLoop, static_cast<int64_t>(kExtractPayloadBytes));
}

// CPU time (system time included: the reading and writing is part of the
// work), which a busy machine disturbs less than the wall clock; the median
// of seven repetitions, run in random interleaving (see main).
#define QV_PACKAGE_BENCHMARK(function) \
  BENCHMARK(function)                  \
      ->Unit(benchmark::kMillisecond)  \
      ->MinTime(0.5)                   \
      ->Repetitions(7)                 \
      ->ReportAggregatesOnly(true)
QV_PACKAGE_BENCHMARK(BM_ParseFile);
QV_PACKAGE_BENCHMARK(BM_ReadAndDigest);
QV_PACKAGE_BENCHMARK(BM_Md5sum)->UseManualTime();
QV_PACKAGE_BENCHMARK(BM_ExtractFile);
QV_PACKAGE_BENCHMARK(BM_CopyLoop);

int RunOnce(const std::string& which) {
  bool ok = true;
  if (which == "parse") {
    ok = Parse();
  } else if (which == "floor") {
    ok = ReadAndDigest();
  } else if (which == "extract") {
    ok = Extract();
  } else if (which == "copy") {
    ok = CopyLoop();
  } else if (which == "none") {
  } else if (which == "none-extract") {
    ok = !ExtractReader().PayloadOffsets().empty();
  } else {
    std::fprintf(stderr, "qv_package_bench: unknown --once value: %s\n", which.c_str());
    return 2;
  }
  if (!ok) std::fprintf(stderr, "qv_package_bench: %s failed\n", which.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string once = "--once=";
  if (argc == 2 && std::strcmp(argv[1], "--make-packages") == 0) return MakePackages() ? 0 : 1;
  if (argc == 2 && std::strncmp(argv[1], once.c_str(), once.size()) == 0) {
    const int out = qv::bench::SilenceStandardOutput();
    if (out < 0) return 1;
    return RunOnce(argv[1] + once.size());
  }

  if (!qv::bench::InitializeInterleaved(argc, argv)) return 1;
  if (!MakePackages()) return 1;
  const int out = qv::bench::SilenceStandardOutput();
  if (out < 0) return 1;
  qv::bench::TimeKeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double parse = reporter.CpuSeconds("BM_ParseFile");
  qv::bench::PrintRatio(out, "ParseFile time / floor (read 1,024 + MD5)", parse,
                        reporter.CpuSeconds("BM_ReadAndDigest"));
  qv::bench::PrintRatio(out, "ParseFile time / md5sum", parse, reporter.RealSeconds("BM_Md5sum"));
  qv::bench::PrintRatio(out, "ExtractFile time / 1,024-byte copy loop",
                        reporter.CpuSeconds("BM_ExtractFile"), reporter.CpuSeconds("BM_CopyLoop"));
  unlink(ParsePackagePath().c_str());
  unlink(ExtractPackagePath().c_str());
  unlink(ExtractDestinationPath().c_str());
  return 0;
}
