// Helpers on an upgrade package held as bytes, for tests.
//
// Everything here is computed independently of the project's own writer and
// MD5: digests come from OpenSSL, and the layout offsets are spelled out
// here again, so a fault in the production code cannot hide itself in the
// fixtures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fileutil/descriptor_io.h"

namespace qv::testsupport {

using Digest = std::array<unsigned char, 16>;

// MD5 of `bytes`, computed with OpenSSL.
Digest ReferenceMd5(const std::string& bytes);
// Lower-case hexadecimal of a digest, for messages.
std::string DigestHex(const Digest& digest);

// `size` payload bytes of a simple pattern that differs with `seed`, so
// payloads of a test are told apart and a shifted copy shows.
std::string PatternBytes(std::size_t size, unsigned seed);

// Builds a package of one inner file per payload, byte by byte: outer header
// with the given outer fileSize (the payload total when `outerFileSize` is
// negative), inner headers with their payload sizes, every other field and
// reserved byte zero, all digests right.
std::string BuildPackageBytes(const std::vector<std::string>& payloads, int64_t outerFileSize = -1);

// Adds `delta` (modulo 256) to the byte at `offset`.
void IncrementByte(std::string& bytes, std::size_t offset, int delta = 1);

// Rewrites the outer digest (bytes 112..127) to match bytes 0..111.
void FixOuterDigest(std::string& package);

// Offset of the inner header of inner file `position`, found by walking the
// inner headers' payload sizes. False when the package is too short.
bool InnerHeaderOffset(const std::string& package, std::size_t position, std::size_t& offset);

// Rewrites the digest of inner file `position` to match its header and
// payload as they stand. False when the package is too short to hold it.
bool FixInnerDigest(std::string& package, std::size_t position);

// Writes a 32-bit big-endian number at `offset`.
void PutBigEndian32(std::string& bytes, std::size_t offset, uint32_t value);

// Whole files in and out, for the tests' fixtures and checks.
using upgrader::utils::ReadFileBytes;
using upgrader::utils::WriteFileBytes;

}  // namespace qv::testsupport
