/*
 * Decides whether a window's page may run a command. The window's label first selects the origin
 * its page must have, then the grants are searched for the command and a matching window pattern.
 * The first failed check decides the refusal text.
 */
#include "shell/permissions.hpp"

#include <fmt/format.h>

namespace quorvel::shell {

std::string command_not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::string command_not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Classic wildcard match with backtracking to the last star.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  // With pattern "a*c" and label "abcc", the star first takes "b" and "c" matches the third
  // character. One character is then left over, so the star is widened to "bc" and the last "c"
  // completes the match.
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Permissions::Permissions(std::vector<CommandGrant> grants, std::vector<WindowOrigin> origins)
    : grants_(std::move(grants)), origins_(std::move(origins)) {}

std::optional<std::string> Permissions::origin_for(std::string_view label) const {
  for (const auto& rule : origins_) {
    // The first matching rule wins, so a specific pattern must stand before a broad one like "*".
    if (label_matches(rule.window_pattern, label)) return rule.origin;
  }
  return std::nullopt;
}

bool Permissions::is_known(std::string_view command) const {
  for (const auto& grant : grants_) {
    if (grant.command == command) return true;
  }
  return false;
}

std::optional<std::string> Permissions::refusal(std::string_view command, std::string_view label,
                                                std::string_view origin) const {
  const auto own_origin = origin_for(label);
  // The origin comes first, so a page of another origin gets the same text whether or not the
  // command exists.
  if (!own_origin || *own_origin != origin) return command_not_allowed_text(command);
  if (!is_known(command)) return command_not_found_text(command);
  for (const auto& grant : grants_) {
    if (grant.command == command && label_matches(grant.window_pattern, label)) {
      return std::nullopt;
    }
  }
  return command_not_allowed_text(command);
}

}  // namespace quorvel::shell
