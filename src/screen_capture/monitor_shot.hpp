#pragma once
// MonitorShot and ScreenSource: one picture per monitor, taken at the start of a region capture,
// and the interface of whatever takes them (source/ holds the X11 one).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error/app_error.hpp"

namespace quorvel::screen_capture {

// One monitor's picture. Built once and never changed; shared by pointer between the flow, the
// capture scheme and the saving, so any thread may read it.
struct MonitorShot {
  std::string name;  // the monitor's name as the system reports it; empty when unknown
  std::int32_t x = 0;  // the monitor's place on the virtual desktop, physical pixels
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  // image_width × image_height pixels of R, G, B, A, rows top to bottom without gaps.
  std::vector<std::uint8_t> rgba;
};

using ShotPtr = std::shared_ptr<const MonitorShot>;

// A monitor's place on the virtual desktop, physical pixels (where its overlay goes), and the
// monitor's own pixels where a desktop of mixed scales tells them (0: the place's size).
struct MonitorPlace {
  std::string name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t pixel_width = 0, pixel_height = 0;
  friend bool operator==(const MonitorPlace&, const MonitorPlace&) = default;
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // One picture per monitor in the system's order, which is the monitor index everywhere. Blocks
  // until every monitor is copied (run it on the blocking pool). All or nothing: on failure no
  // picture is returned. Errors have code screen.
  virtual Result<std::vector<MonitorShot>> capture_monitors() = 0;
};

using ScreenSourcePtr = std::shared_ptr<ScreenSource>;

// Messages of the source and the flow.
inline constexpr std::string_view kShotFailed = "화면을 찍지 못했습니다.";
inline constexpr std::string_view kNoMonitor = "찍을 수 있는 화면을 찾지 못했습니다.";

}  // namespace quorvel::screen_capture
