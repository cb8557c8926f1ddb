/*
 * Hands the text on unchanged and turns a clipboard layer failure into an io error.
 */
#include "desktop/clipboard.hpp"

namespace quorvel::desktop {

Status clipboard_write_text(Clipboard& clipboard, std::string_view text) {
  auto written = clipboard.write_text(text);
  if (!written) return fail(io_error("클립보드에 넣지 못했습니다.", written.error()));
  return {};
}

}  // namespace quorvel::desktop
