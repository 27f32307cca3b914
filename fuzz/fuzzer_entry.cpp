// The libFuzzer entry point of one check; QV_FUZZ_CHECK_NAME names it. With
// QV_FUZZ_REPAIR_DIGESTS the mutator repairs the package digests of half of
// the inputs it makes, so that mutations of sizes and headers get past the
// digest tests.
#include <cstddef>
#include <cstdint>

#include "fuzz/digest_repair.h"
#include "fuzz/fuzz_checks.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every target silences the reader's progress lines; only the ParseFile
  // target uses the package file it sets up.
  qv::fuzz::PrepareParseFileCheck(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::QV_FUZZ_CHECK_NAME(data, size);
  return 0;
}

#ifdef QV_FUZZ_REPAIR_DIGESTS
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  const size_t mutated = LLVMFuzzerMutate(data, size, maxSize);
  if ((seed & 1u) != 0) qv::fuzz::RepairDigests(data, mutated);
  return mutated;
}
#endif
