/*
 * Forwards the requested state and, on failure, puts the window layer's text inside the user's
 * message.
 */
#include "desktop/always_on_top.hpp"

#include "error/app_error.hpp"

namespace quorvel::desktop {

tl::expected<void, std::string> window_set_always_on_top(AlwaysOnTop& window, bool on) {
  auto done = window.set_always_on_top(on);
  if (!done) return tl::unexpected(with_cause("창 설정을 바꾸지 못했습니다.", done.error()));
  return {};
}

}  // namespace quorvel::desktop
