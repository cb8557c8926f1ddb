/*
 * Builds the rejection text, in which backquotes surround the parameter name but not the command.
 */
#include "shell/state_registry.hpp"

#include <fmt/format.h>

namespace quorvel::shell {

std::string state_not_registered_text(std::string_view parameter, std::string_view command) {
  return fmt::format("state `{}` of command {} is not registered yet", parameter, command);
}

}  // namespace quorvel::shell
