// Quoting of one word for the POSIX shell.
#pragma once

#include <string>

namespace qv::upgrader {

// `word` as one single-quoted shell word: the shell hands it on as exactly
// one argument, byte for byte, and expands nothing in it. Each ' inside is
// written as '\'' (close the quote, an escaped quote, reopen).
std::string ShellQuote(const std::string& word);

}  // namespace qv::upgrader
