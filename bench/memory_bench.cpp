// Heap use of the package reader, counted: the program replaces malloc,
// calloc, realloc and free (glibc supports replacing them, and then uses
// them for its own allocations too, operator new included) with counting
// versions over glibc's own allocator. For a 1 MiB and a 64 MiB package of
// five inner files, it reports what ParseFile and the extraction of every
// inner file allocate beyond what the program held before, and the peak of
// live heap bytes during those calls. Memory that does not grow with the
// payload shows as the same figures for both sizes.
//
// glibc allocates the stdio buffer of standard output when the first line is
// printed, before the measurement starts.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_support.h"
#include "package/device_reader_guard.h"
#include "package/upgrade_file.h"

extern "C" {
// glibc's allocator under its own names.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

// Plain counters: the program is single-threaded.
std::size_t allocationCount = 0;
std::size_t allocatedBytes = 0;  // usable sizes, as malloc_usable_size reports them
std::size_t liveBytes = 0;
std::size_t peakLiveBytes = 0;

void CountAllocation(void* block) {
  if (block == nullptr) return;
  const std::size_t size = malloc_usable_size(block);
  ++allocationCount;
  allocatedBytes += size;
  liveBytes += size;
  if (liveBytes > peakLiveBytes) peakLiveBytes = liveBytes;
}

void CountRelease(void* block) {
  if (block != nullptr) liveBytes -= malloc_usable_size(block);
}

struct Figures {
  std::size_t allocations = 0;
  std::size_t extractionAllocations = 0;  // of those, made by the ExtractFile calls
  std::size_t bytes = 0;
  std::size_t peakAboveStart = 0;
  std::size_t liveAfter = 0;  // still held when the reader is gone: a leak
  bool ok = false;
};

Figures Measure(const std::string& packagePath, const std::string& destination) {
  Figures figures;
  const std::size_t countBefore = allocationCount;
  const std::size_t bytesBefore = allocatedBytes;
  const std::size_t liveBefore = liveBytes;
  peakLiveBytes = liveBytes;
  {
    qv::upgradeFile::UpgradeFile reader(packagePath);
    reader.SetGuard(qv::upgradeFile::DeviceReaderGuard());
    figures.ok = reader.ParseFile();
    const std::size_t countAfterParse = allocationCount;
    for (unsigned position = 0; figures.ok && position < reader.InnerFileCount(); ++position) {
      figures.ok = reader.ExtractFile(position, destination);
    }
    figures.extractionAllocations = allocationCount - countAfterParse;
  }
  figures.allocations = allocationCount - countBefore;
  figures.bytes = allocatedBytes - bytesBefore;
  figures.peakAboveStart = peakLiveBytes - liveBefore;
  figures.liveAfter = liveBytes - liveBefore;
  return figures;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  void* block = __libc_malloc(size);
  CountAllocation(block);
  return block;
}

void* calloc(std::size_t count, std::size_t size) {
  void* block = __libc_calloc(count, size);
  CountAllocation(block);
  return block;
}

void* realloc(void* pointer, std::size_t size) {
  CountRelease(pointer);
  void* block = __libc_realloc(pointer, size);
  if (block == nullptr && pointer != nullptr && size != 0) {
    liveBytes += malloc_usable_size(pointer);  // the old block stays
    return nullptr;
  }
  CountAllocation(block);
  return block;
}

void free(void* pointer) {
  CountRelease(pointer);
  __libc_free(pointer);
}

}  // extern "C"

int main() {
  const std::string directory = qv::bench::ScratchDirectory();
  const std::string destination = directory + "/qv-bench-memory-extracted";
  struct Size {
    const char* name;
    uint64_t payloadBytes;
  };
  const Size sizes[] = {{"1 MiB", 1ull << 20}, {"64 MiB", 64ull << 20}};

  // Everything printed from here on goes through stdout's buffer, which
  // glibc allocates now, before any measurement.
  std::printf("%-8s %12s %18s %12s %16s %12s\n", "package", "allocations", "of them extracting",
              "bytes", "peak live bytes", "left after");
  std::fflush(stdout);

  bool allOk = true;
  for (const Size& size : sizes) {
    const std::string path = directory + "/qv-bench-memory.pkg";
    std::string error;
    if (!qv::bench::MakePackage(path, qv::bench::SplitEvenly(size.payloadBytes, 5), error)) {
      std::fprintf(stderr, "qv_memory_bench: cannot write the package: %s\n", error.c_str());
      return 1;
    }
    // The reader's progress lines would mix with the table; they go to
    // standard error instead, which the caller may discard.
    std::fflush(stdout);
    const int savedOut = dup(STDOUT_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    const Figures figures = Measure(path, destination);
    std::fflush(stdout);
    dup2(savedOut, STDOUT_FILENO);
    close(savedOut);
    unlink(path.c_str());
    unlink(destination.c_str());

    allOk = allOk && figures.ok;
    std::printf("%-8s %12zu %18zu %12zu %16zu %12zu%s\n", size.name, figures.allocations,
                figures.extractionAllocations, figures.bytes, figures.peakAboveStart,
                figures.liveAfter, figures.ok ? "" : "  (the reader failed)");
    std::fflush(stdout);
  }
  return allOk ? 0 : 1;
}
