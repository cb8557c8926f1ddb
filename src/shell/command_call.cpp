/*
 * Accepts event names of ASCII letters, digits and four punctuation marks: "job:done/1" passes,
 * while "", "a b" and "a.b" fail.
 */
#include "shell/command_call.hpp"

namespace quorvel::shell {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

}  // namespace quorvel::shell
