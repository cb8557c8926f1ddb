#pragma once
// Keeping a window above the other windows (`window_set_always_on_top`).

#include <string>

#include <tl/expected.hpp>

namespace quorvel::desktop {

// One window's always-on-top state.
class AlwaysOnTop {
 public:
  virtual ~AlwaysOnTop() = default;
  // Keeps the window on top (true) or releases it (false); setting the current state again is
  // no change and succeeds. The error is the window layer's text. Which thread may call is the
  // implementation's to say.
  virtual tl::expected<void, std::string> set_always_on_top(bool on) = 0;
};

// The command's work. Its failure is no AppError: the page receives the text
// "창 설정을 바꾸지 못했습니다. ({window layer's text})" as it stands.
tl::expected<void, std::string> window_set_always_on_top(AlwaysOnTop& window, bool on);

}  // namespace quorvel::desktop
