// Where a passphrase or a token's PIN comes from: --passin SOURCE, in the
// forms the openssl command takes, or the terminal.
//
//   pass:TEXT  the text itself (it shows in the process list: for tests)
//   env:VAR    the environment variable VAR
//   file:PATH  the first line of the file PATH
//   fd:N       the first line read from the open descriptor N
//   stdin      the first line of standard input
//
// A line ends at its newline (a carriage return before it is dropped too).
// With no source the terminal is asked, and only when standard input is
// one: a run in a pipeline never waits on a prompt.
#pragma once

#include <string>

#include "tools/common/secret_text.h"

namespace qv::tools {

// True when `source` is one of the forms above; false with `error` set
// ("--passin: ...") otherwise. Reads nothing.
bool CheckPassphraseSource(const std::string& source, std::string& error);

// Reads the secret from `source` into `secret`. False with `error` set
// (never holding the secret) when it cannot be read or is empty.
bool ReadPassphrase(const std::string& source, SecretText& secret, std::string& error);

// True when standard input is a terminal, so that a prompt may be shown.
bool CanPrompt();

// Asks for a secret on the terminal of standard input with `prompt`
// (written to standard error), without echo. False with `error` set when
// standard input is not a terminal or nothing was typed.
bool PromptPassphrase(const std::string& prompt, SecretText& secret, std::string& error);

}  // namespace qv::tools
