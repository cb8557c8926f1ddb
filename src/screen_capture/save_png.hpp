#pragma once
// Saving a chosen region: cut it out of the monitor's picture, sweep captures older than a day,
// write the cut-out as an RGBA PNG in the data folder's "captures". Blocks (file system work): run
// it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"
#include "screen_capture/monitor_shot.hpp"
#include "screen_capture/selection.hpp"

namespace quorvel::screen_capture {

// The answer of capture_region when a region was saved.
struct CaptureResult {
  std::string file_path;  // display form
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  nlohmann::ordered_json to_json() const;  // keys file_path, width, height in this order
};

// The PNG is written to a temporary name in the folder and renamed to
// "cap_{%Y%m%d_%H%M%S}_{8 hex}.png" without replacing an existing file; mode 0600. Fails with
// invalid_argument "고른 영역이 화면 밖입니다." (nothing touched), io "캡처를 저장할 폴더를 만들 수
// 없습니다. ({})" or io "캡처를 저장하지 못했습니다. ({})" (no partial file is left).
Result<CaptureResult> save_capture_png(const std::filesystem::path& data_dir,
                                       const MonitorShot& shot, PixelRegion region);

// The region cut to the picture: x + width computed without overflow; none when it is empty.
std::optional<PixelRegion> clamp_region(const MonitorShot& shot, PixelRegion region);

// Deletes the files "cap_*.png" (case-sensitive), and temporary files of cut-short saves, in
// `folder` whose last write is more than 86,400 s before `now`; later or future times stay.
// Failures are ignored.
void sweep_old_captures(const std::filesystem::path& folder,
                        std::filesystem::file_time_type now);

// Writes an 8-bit RGBA PNG (IHDR, IDAT, IEND only; adaptive filters, fastest deflate) of
// `width` × `height` pixels to the open file. The error is the encoder's or the system's text.
tl::expected<void, std::string> write_png(std::FILE* file, const std::uint8_t* rgba,
                                          std::uint32_t width, std::uint32_t height);

}  // namespace quorvel::screen_capture
