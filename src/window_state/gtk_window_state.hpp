#pragma once
// The window-state hook on GTK: restores a window's saved state at creation and follows its
// size, place and flags while it lives, so that the states can be saved when the application
// ends (the windows are gone by then). Main thread only.

#include <string>
#include <string_view>
#include <vector>

#include "window_state/window_state.hpp"

typedef struct _GtkWindow GtkWindow;

namespace quorvel::window_state {

// The areas of the display's current monitors. Main thread.
std::vector<MonitorArea> current_monitors();

// The top-level windows open now. Main thread.
std::vector<GtkWindow*> open_toplevels();

// Applies `saved` to `window` by the restore rules (size always, the position only on a current
// monitor, never hidden). Main thread.
void restore_window(GtkWindow* window, const WindowGeometry& saved);

class GtkWindowStates {
 public:
  // Starts from the states read from the file, so that windows not opened in this run keep
  // theirs.
  explicit GtkWindowStates(WindowStates initial) : states_(std::move(initial)) {}
  ~GtkWindowStates();
  GtkWindowStates(const GtkWindowStates&) = delete;
  GtkWindowStates& operator=(const GtkWindowStates&) = delete;

  // Follows `window` under `label` until it is destroyed; overlay labels are not followed.
  // Main thread.
  void track(GtkWindow* window, std::string label);

  // The states as last seen. Main thread.
  const WindowStates& states() const { return states_; }

  struct Tracked;

 private:
  WindowStates states_;
  std::vector<Tracked*> tracked_;  // live windows; main thread
};

}  // namespace quorvel::window_state
