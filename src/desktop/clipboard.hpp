#pragma once
// The system clipboard, for text (`clipboard_write_text`): the user pastes charts from there into
// the clinic's records program.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "error/app_error.hpp"

namespace quorvel::desktop {

// The clipboard layer's failure texts.
inline constexpr std::string_view kClipboardHeld =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view kClipboardUnknown =
    "Unknown error while interacting with the clipboard: Could not place the specified text to the "
    "clipboard";

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces whatever the clipboard holds with `text` (UTF-8, taken unchanged; may be empty). The
  // error is the layer's text. Which thread may call is the implementation's to say.
  virtual tl::expected<void, std::string> write_text(std::string_view text) = 0;
};

// The command's work: code io, "클립보드에 넣지 못했습니다. ({layer text})" on failure.
Status clipboard_write_text(Clipboard& clipboard, std::string_view text);

}  // namespace quorvel::desktop
