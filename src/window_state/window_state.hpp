#pragma once
// The saved size, place and flags of the application's windows, kept in ".window-state.json" in
// the user's configuration folder joined with the bundle identifier:
//   {"main": {"x": 10, "y": 20, "width": 520, "height": 760, "maximized": false,
//             "visible": true, "decorated": true, "fullscreen": false}}
// Sizes are the inner size in logical pixels, positions the window's place on the screen.
// Overlay windows of a screen capture are never saved, and a restore never hides a window: a
// window that was hidden when the state was saved (the main window during a screen capture)
// comes back visible.
// Plain functions over values and files; any thread.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quorvel::window_state {

inline constexpr const char* kStateFileName = ".window-state.json";

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// A monitor's area on the screen, in the same units as the window positions.
struct MonitorArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// By window label.
using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

// Whether a window with this label has its state saved (not the capture overlays).
bool is_saved_window(std::string_view label);

// The file's states; a missing, unreadable or malformed file, and malformed entries, give none.
WindowStates parse_window_states(std::string_view json_text);
std::string serialize_window_states(const WindowStates& states);

// The state file in `config_folder` (the configuration folder joined with the bundle id).
std::filesystem::path state_file(const std::filesystem::path& config_folder);
// The saved states; none when the file is missing, no JSON, or not a regular file of a sane size.
WindowStates load_window_states(const std::filesystem::path& file);
// Writes through a temporary file beside `file` and renames it over, so a crash leaves the old
// file or the new one; creates the folder (mode 0700) when missing. Overlay windows are left
// out. The error is the reason.
tl::expected<void, std::string> save_window_states(const std::filesystem::path& file,
                                                   const WindowStates& states);

// What to apply to a window at creation from its saved state.
struct RestorePlan {
  std::optional<std::pair<int, int>> size;      // width, height
  std::optional<std::pair<int, int>> position;  // x, y; none when on no current monitor
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  // No "visible": a restore never hides a window.
};

RestorePlan plan_restore(const WindowGeometry& saved, const std::vector<MonitorArea>& monitors);

}  // namespace quorvel::window_state
