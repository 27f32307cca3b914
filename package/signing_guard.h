// What the reader of a signing build does beyond the walk: it makes the
// package its own and read-only before reading it, checks the signature
// block after the walk, and at extraction makes sure the package is still
// the file it verified.
//
// Compiled only into a signing build (QV_SIGNING_BUILD), which trusts the
// keys of package/trusted_keys.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "package/signature_block.h"

namespace qv::upgradeFile::signing {

// Opens the package at `path` for reading, never through a symbolic link
// below its top directory: the top one ("/tmp" of "/tmp/ramdisk//ud...") is
// opened as named, every directory under it with O_NOFOLLOW | O_DIRECTORY,
// one from the other, and the package itself with O_NOFOLLOW. The RAM disk
// may be missing and another user may have put a link in its place; the
// takeover must not reach a file in the directory it names. A path without
// a directory part is opened as it is. The descriptor, or -1 with `error`
// set: "Couldn't secure the package file <path>: error: <text>" when a
// directory cannot be opened so (a link, not a directory), "Couldn't open
// file <path>: error: <text>" when the package cannot.
int OpenPackage(const std::string& path, std::string& error);

// The file a signing build verified, by device and inode.
struct PackageIdentity {
  bool set = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// Makes the package open at `fd` owned by the effective user with mode
// 0444, then proves with a read lease (taken and released at once) that no
// other process holds it open for writing; from then on no one else can
// open it for writing, so it cannot change under the check. True with
// `identity` set when that holds; false with `error` set ("Package is open
// for writing elsewhere", or "Couldn't secure the package file <path>:
// error: <text>"). A symbolic link was refused by the open already; a file
// that is not regular or has other hard links is refused here, as taking
// it over could change a file the package merely points at.
bool SecurePackage(int fd, const std::string& path, PackageIdentity& identity, std::string& error);

// Checks the signature block that follows `packageEnd` (N) against the
// trusted keys and the minimum security version. `fd` is positioned at N;
// `digest` is the SHA-256 of bytes 0..N-1. True after printing the line
// "Signature verified: key <id>, security version <V>"; false with `error`
// set to the check's failure text.
bool CheckPackageSignature(int fd, const std::string& path, uint32_t packageEnd,
                           const Sha256Digest& digest, std::string& error);

// True when the package open at `fd` is still the file that was verified:
// the same device and inode, owned by the effective user, no write
// permission bits.
bool IsVerifiedPackage(int fd, const PackageIdentity& verified);

}  // namespace qv::upgradeFile::signing
