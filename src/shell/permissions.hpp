#pragma once
// Permissions: which window may call which command, and from which page origin. Every command call
// that reaches the bridge is checked here before anything runs. Immutable after construction; any
// thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell {

// The framework's refusal texts.
std::string command_not_found_text(std::string_view command);
std::string command_not_allowed_text(std::string_view command);

// True when `label` matches `pattern`, where "*" stands for any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);

struct CommandGrant {
  std::string command;
  std::string window_pattern;
};

// The origin that pages of the matching windows must have to call anything.
struct WindowOrigin {
  std::string window_pattern;
  std::string origin;  // "scheme://host", as a request's Origin header carries it
};

class Permissions {
 public:
  Permissions() = default;
  Permissions(std::vector<CommandGrant> grants, std::vector<WindowOrigin> origins);

  // The origin of the application's own pages in the window labelled `label`, or none when the
  // label matches no window pattern (such a window can call nothing).
  std::optional<std::string> origin_for(std::string_view label) const;

  // Whether any window may call the command.
  bool is_known(std::string_view command) const;

  // None when the page of origin `origin` in window `label` may call `command`; otherwise the
  // refusal text: "not allowed by ACL" for a foreign origin or a command not granted to the label,
  // "not found" for a command that no window may call.
  std::optional<std::string> refusal(std::string_view command, std::string_view label,
                                     std::string_view origin) const;

 private:
  std::vector<CommandGrant> grants_;
  std::vector<WindowOrigin> origins_;
};

}  // namespace quorvel::shell
