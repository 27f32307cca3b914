/*
 * Builds the quoted word in one pass; an empty word gives '' and so remains an argument.
 */
#include "driver/shell_quote.h"

namespace qv::upgrader {

std::string ShellQuote(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace qv::upgrader
