#include "hostile/hostile_packages.h"

#include <cstdint>
#include <random>

#include "testsupport/package_bytes.h"

namespace qv::hostile {

namespace {

using testsupport::BuildPackageBytes;
using testsupport::FixInnerDigest;
using testsupport::FixOuterDigest;
using testsupport::InnerHeaderOffset;
using testsupport::PutBigEndian32;

constexpr std::size_t kHeader = 128;

// Payload bytes that are harmless when a shell reads them as a script (a
// damaged package may make any of them the validator): comment lines of
// lower-case letters.
std::string CommentLines(std::size_t size, unsigned seed) {
  std::string bytes;
  std::minstd_rand random(seed);
  while (bytes.size() < size) {
    if (bytes.empty() || bytes.back() == '\n') {
      bytes += '#';
    } else if (random() % 40 == 0) {
      bytes += '\n';
    } else {
      bytes += static_cast<char>('a' + random() % 26);
    }
  }
  bytes.resize(size);
  if (size != 0) bytes.back() = '\n';
  return bytes;
}

class Maker {
 public:
  explicit Maker(unsigned seed) : random(seed) {}

  std::size_t Below(std::size_t limit) {
    return limit == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, limit - 1)(random);
  }

  void FlipBit(std::string& bytes, std::size_t bit) {
    bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
  }

  std::mt19937 random;
};

std::string Good() { return BuildPackageBytes(GoodPayloads()); }

std::size_t PayloadStart(const std::string& package, std::size_t position) {
  std::size_t offset = 0;
  InnerHeaderOffset(package, position, offset);
  return offset + kHeader;
}

}  // namespace

const char kGoodValidator[] = "#!/bin/sh\nexit 0\n";

std::vector<std::string> GoodPayloads() {
  return {"#zero\n", "#one\n", kGoodValidator, CommentLines(2000, 3), CommentLines(1030, 4)};
}

std::vector<HostilePackage> MakeHostilePackages(unsigned seed, unsigned count) {
  Maker maker(seed);
  const std::vector<std::string> payloads = GoodPayloads();
  const std::string good = Good();
  std::vector<HostilePackage> packages;
  auto add = [&](std::string name, std::string bytes) {
    packages.push_back({std::move(name), std::move(bytes)});
  };

  // A few fixed shapes first: the good package itself, shorter and longer
  // packages, and the edges of truncation.
  add("good", good);
  add("three-inner-files", BuildPackageBytes({payloads[0], payloads[1], payloads[2]}));
  add("one-empty-inner-file", BuildPackageBytes({""}));
  {
    std::vector<std::string> seven = payloads;
    seven.push_back("#five\n");
    seven.push_back(CommentLines(1500, 6));
    add("seven-inner-files", BuildPackageBytes(seven));
    // Extra inner files behind a complete package are never read.
    add("extra-inner-files-after-the-end", good + BuildPackageBytes(seven).substr(kHeader));
  }
  add("trailing-garbage", good + std::string(300, '\x55'));
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, kHeader - 1, kHeader, 2 * kHeader - 1,
                             2 * kHeader, good.size() - 1}) {
    add("truncate-" + std::to_string(length), good.substr(0, length));
  }
  {
    // Outer sizes that never equal the payload total at a boundary, that
    // equal it too early, and that pass it.
    uint32_t total = 0;
    for (const std::string& payload : payloads) total += static_cast<uint32_t>(payload.size());
    std::vector<uint32_t> outerSizes = {0u,          1u,        total - 1,  total + 1,
                                        total + 128, total * 2, 0xFFFFFFFFu};
    // The payload total after 1, 2, 3 and 4 inner files: the package ends
    // there, and extraction then runs out of inner files.
    uint32_t prefix = 0;
    for (std::size_t i = 0; i + 1 < payloads.size(); ++i) {
      prefix += static_cast<uint32_t>(payloads[i].size());
      outerSizes.push_back(prefix);
    }
    for (uint32_t outer : outerSizes) {
      std::string bytes = good;
      PutBigEndian32(bytes, 88, outer);
      FixOuterDigest(bytes);
      add("outer-size-" + std::to_string(outer), bytes);
    }
  }

  // Then damage at random places until `count` packages are there.
  while (packages.size() < count) {
    std::string bytes = good;
    const std::size_t position = maker.Below(payloads.size());
    std::size_t header = 0;
    InnerHeaderOffset(bytes, position, header);
    switch (maker.Below(8)) {
      case 0: {  // a bit of the outer header; the digest test must catch it
        const std::size_t bit = maker.Below(kHeader * 8);
        maker.FlipBit(bytes, bit);
        add("flip-outer-bit-" + std::to_string(bit), bytes);
        break;
      }
      case 1: {  // a bit of an inner header
        const std::size_t bit = maker.Below(kHeader * 8);
        maker.FlipBit(bytes, header * 8 + bit);
        add("flip-inner-" + std::to_string(position) + "-bit-" + std::to_string(bit), bytes);
        break;
      }
      case 2: {  // a bit of a payload
        if (payloads[position].empty()) continue;
        const std::size_t bit = maker.Below(payloads[position].size() * 8);
        maker.FlipBit(bytes, PayloadStart(bytes, position) * 8 + bit);
        add("flip-payload-" + std::to_string(position) + "-bit-" + std::to_string(bit), bytes);
        break;
      }
      case 3: {  // an outer header bit behind a repaired digest
        const std::size_t bit = 6 * 8 + maker.Below((112 - 6) * 8);
        maker.FlipBit(bytes, bit);
        FixOuterDigest(bytes);
        add("flip-outer-bit-" + std::to_string(bit) + "-repaired", bytes);
        break;
      }
      case 4: {  // an inner header bit behind a repaired digest
        const std::size_t bit = 4 * 8 + maker.Below((112 - 4) * 8);
        maker.FlipBit(bytes, header * 8 + bit);
        FixInnerDigest(bytes, position);
        add("flip-inner-" + std::to_string(position) + "-bit-" + std::to_string(bit) + "-repaired",
            bytes);
        break;
      }
      case 5: {  // a truncation anywhere
        const std::size_t length = maker.Below(good.size());
        add("truncate-" + std::to_string(length), good.substr(0, length));
        break;
      }
      case 6: {  // an inner size changed behind a repaired digest
        const uint32_t sizes[] = {0u,
                                  static_cast<uint32_t>(payloads[position].size() + 1),
                                  static_cast<uint32_t>(payloads[position].size() - 1),
                                  static_cast<uint32_t>(maker.Below(4000)),
                                  0x7FFFFFFFu,
                                  0xFFFFFFFFu};
        const uint32_t size = sizes[maker.Below(6)];
        PutBigEndian32(bytes, header + 12, size);
        FixInnerDigest(bytes, position);
        add("inner-" + std::to_string(position) + "-size-" + std::to_string(size) + "-repaired",
            bytes);
        break;
      }
      case 7: {  // a payload byte changed behind a repaired digest: parses,
                 // and the device receives exactly the changed bytes
        if (payloads[position].empty() || position == 2) continue;
        const std::size_t offset =
            PayloadStart(bytes, position) + maker.Below(payloads[position].size());
        bytes[offset] = static_cast<char>('a' + maker.Below(26));
        FixInnerDigest(bytes, position);
        add("change-payload-" + std::to_string(position) + "-at-" + std::to_string(offset) +
                "-repaired",
            bytes);
        break;
      }
    }
  }
  packages.resize(count);
  return packages;
}

}  // namespace qv::hostile
