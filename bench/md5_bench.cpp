// Throughput of our MD5 against OpenSSL's on the same 16 MiB buffer, in one
// run, with the ratio printed at the end.
//
//   qv_md5_bench                      Google Benchmark run, then the ratio
//   qv_md5_bench --hash-once=ours     hash the buffer once (for callgrind)
//   qv_md5_bench --hash-once=openssl
//   qv_md5_bench --hash-once=none     only fill the buffer (the baseline)
//
// Instructions per byte = (Ir of "ours" or "openssl" - Ir of "none") / 16 MiB.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "md5/md5.h"

namespace {

constexpr std::size_t kBufferSize = 16 * 1024 * 1024;

const std::vector<unsigned char>& Buffer() {
  static const std::vector<unsigned char> buffer = [] {
    std::vector<unsigned char> bytes(kBufferSize);
    uint32_t value = 2463534242u;
    for (unsigned char& byte : bytes) {
      value ^= value << 13;
      value ^= value >> 17;
      value ^= value << 5;
      byte = static_cast<unsigned char>(value);
    }
    return bytes;
  }();
  return buffer;
}

void HashOurs(const std::vector<unsigned char>& data, unsigned char digest[16]) {
  md5_state state;
  md5_init(&state);
  // The reader feeds at most 1,024 bytes at a time; so do we here.
  for (std::size_t done = 0; done < data.size(); done += 1024) {
    md5_append(&state, data.data() + done, 1024);
  }
  md5_finish(&state, digest);
}

void HashOpenSsl(const std::vector<unsigned char>& data, unsigned char digest[16]) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  for (std::size_t done = 0; done < data.size(); done += 1024) {
    EVP_DigestUpdate(context, data.data() + done, 1024);
  }
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
}

void BM_Md5Ours(benchmark::State& state) {
  const auto& data = Buffer();
  unsigned char digest[16];
  for (auto _ : state) {
    HashOurs(data, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kBufferSize));
}

void BM_Md5OpenSsl(benchmark::State& state) {
  const auto& data = Buffer();
  unsigned char digest[16];
  for (auto _ : state) {
    HashOpenSsl(data, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kBufferSize));
}

BENCHMARK(BM_Md5Ours)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Md5OpenSsl)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Remembers the CPU time per iteration of every benchmark run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      // Names carry their options ("BM_Md5Ours/min_time:1.000"); key on the
      // function name alone.
      const std::string name = run.benchmark_name();
      cpuTime[name.substr(0, name.find('/'))] = run.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> cpuTime;
};

int HashOnce(const std::string& which) {
  const auto& data = Buffer();
  unsigned char digest[16] = {};
  if (which == "ours") {
    HashOurs(data, digest);
  } else if (which == "openssl") {
    HashOpenSsl(data, digest);
  } else if (which != "none") {
    std::fprintf(stderr, "unknown --hash-once value: %s\n", which.c_str());
    return 2;
  }
  for (unsigned char byte : digest) std::printf("%02x", byte);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string hashOnce = "--hash-once=";
  if (argc == 2 && std::strncmp(argv[1], hashOnce.c_str(), hashOnce.size()) == 0) {
    return HashOnce(argv[1] + hashOnce.size());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto ours = reporter.cpuTime.find("BM_Md5Ours");
  const auto openssl = reporter.cpuTime.find("BM_Md5OpenSsl");
  if (ours != reporter.cpuTime.end() && openssl != reporter.cpuTime.end() && ours->second > 0) {
    std::printf("MD5 throughput, ours / OpenSSL: %.3f\n", openssl->second / ours->second);
  }
  return 0;
}
