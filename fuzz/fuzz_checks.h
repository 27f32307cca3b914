// The checks behind the fuzz targets, shared by the libFuzzer entry points
// and by the regression test that replays kept inputs in the normal build.
//
// Each check takes one arbitrary input, runs the code under test on it and
// judges the result against the package format or an independent reference;
// a violated promise prints what failed and aborts, so that libFuzzer keeps
// the input and a test run fails loudly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::fuzz {

// Aborts with `what` on standard error when `condition` is false.
#define QV_FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::qv::fuzz::CheckFailed(#condition, __FILE__, __LINE__))
[[noreturn]] void CheckFailed(const char* what, const char* file, int line);

// UpgradeFileInformation::ParseHeader on the input as a header of its length.
void CheckOuterHeader(const uint8_t* data, std::size_t size);
// InnerFile::ParseHeader and ValidateMD5Hash on the input.
void CheckInnerHeader(const uint8_t* data, std::size_t size);
// md5_append over pieces chosen by the input, against OpenSSL.
void CheckMd5(const uint8_t* data, std::size_t size);
// CheckSignatureBlock on the input as the bytes after a package's end,
// against the layout and OpenSSL's Ed25519.
void CheckSignatureBlock(const uint8_t* data, std::size_t size);

// Sets up the package file the ParseFile check writes each input to.
// `silenceStdout` sends the reader's progress lines to /dev/null.
void PrepareParseFileCheck(bool silenceStdout);
// ParseFile on the input as a package, then ExtractFile of every listed
// inner file. PrepareParseFileCheck must have been called.
void CheckParseFile(const uint8_t* data, std::size_t size);

}  // namespace qv::fuzz
