// One operation at a time, for counting the instructions a cross-built
// program executes under qemu (scripts/bench counts them from qemu's
// execution log). No Google Benchmark and no OpenSSL: it is built in the
// cross builds, linked statically so that the count holds no dynamic loading.
//
//   qv_guest_count_bench md5 ours|libmd|ours+sha256|none BYTES
//   qv_guest_count_bench parse|parse-none PACKAGE
//
// "md5" hashes BYTES pseudo-random bytes in 1,024-byte appends, as the reader
// feeds its digests, with our MD5 or libmd's (built only where the target's
// libmd is installed), or in a signing build with our MD5 and the signature
// library's SHA-256 (OpenSSL's) side by side, as its reader does; "none" only
// fills the buffer. "parse" runs
// UpgradeFile::ParseFile on PACKAGE; "parse-none" does all but that.
// Instructions per byte = (count of the operation - count of its "none") /
// bytes, the same arithmetic as the callgrind rows of the host.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/pseudo_random.h"
#include "md5/md5.h"
#include "package/device_reader_guard.h"
#include "package/upgrade_file.h"

#if defined(QV_HAVE_LIBMD)
#include <md5.h>
#endif
#if QV_BENCH_SIGNING
#include "package/sha256.h"
#endif

namespace {

constexpr int kAppendSize = 1024;

void PrintDigest(const unsigned char digest[16]) {
  for (int i = 0; i < 16; ++i) std::printf("%02x", digest[i]);
  std::printf("\n");
}

int HashOnce(const std::string& which, const char* bytesText) {
  char* end = nullptr;
  const unsigned long size = std::strtoul(bytesText, &end, 10);
  if (*bytesText == '\0' || *end != '\0' || size % kAppendSize != 0) {
    std::fprintf(stderr, "qv_guest_count_bench: BYTES must be a multiple of %d: %s\n", kAppendSize,
                 bytesText);
    return 2;
  }
  uint32_t seed = qv::bench::kPseudoRandomSeed;
  const std::string buffer = qv::bench::PseudoRandomBytes(size, seed);
  const auto* data = reinterpret_cast<const unsigned char*>(buffer.data());
  unsigned char digest[16] = {};
  if (which == "ours") {
    md5_state state;
    md5_init(&state);
    for (unsigned long done = 0; done < size; done += kAppendSize) {
      md5_append(&state, data + done, kAppendSize);
    }
    md5_finish(&state, digest);
#if defined(QV_HAVE_LIBMD)
  } else if (which == "libmd") {
    MD5_CTX context;
    MD5Init(&context);
    for (unsigned long done = 0; done < size; done += kAppendSize) {
      MD5Update(&context, data + done, kAppendSize);
    }
    MD5Final(digest, &context);
#endif
#if QV_BENCH_SIGNING
  } else if (which == "ours+sha256") {
    md5_state state;
    qv::upgradeFile::Sha256 sha256;
    md5_init(&state);
    for (unsigned long done = 0; done < size; done += kAppendSize) {
      md5_append(&state, data + done, kAppendSize);
      sha256.Update(data + done, kAppendSize);
    }
    md5_finish(&state, digest);
    digest[0] ^= sha256.Finish()[0];  // both digests are used
#endif
  } else if (which != "none") {
    std::fprintf(stderr, "qv_guest_count_bench: unknown md5 variant: %s\n", which.c_str());
    return 2;
  }
  PrintDigest(digest);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "md5") == 0) return HashOnce(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "parse") == 0) {
    qv::upgradeFile::UpgradeFile reader(argv[2]);
    reader.SetGuard(qv::upgradeFile::DeviceReaderGuard());
    if (reader.ParseFile()) return 0;
    std::fprintf(stderr, "qv_guest_count_bench: %s\n", reader.ErrorMessage().c_str());
    return 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "parse-none") == 0) {
    qv::upgradeFile::UpgradeFile reader(argv[2]);
    reader.SetGuard(qv::upgradeFile::DeviceReaderGuard());
    return reader.Valid() ? 1 : 0;
  }
  std::fprintf(stderr,
               "usage: qv_guest_count_bench md5 ours|libmd|ours+sha256|none BYTES\n"
               "       qv_guest_count_bench parse|parse-none PACKAGE\n");
  return 2;
}
