// Text that holds a secret (a key's PEM text, a passphrase, a PIN): wiped
// when it goes out of scope, never copied.
#pragma once

#include <sodium.h>

#include <string>

namespace qv::tools {

struct SecretText {
  SecretText() = default;
  ~SecretText() { Wipe(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  void Wipe() {
    if (!text.empty()) sodium_memzero(&text[0], text.size());
    text.clear();
  }

  std::string text;
};

}  // namespace qv::tools
