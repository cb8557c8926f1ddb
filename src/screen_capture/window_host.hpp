#pragma once
// WindowHost: the window operations the capture flow needs, behind an interface so that the flow
// runs without GTK in tests. GtkWindowHost (gtk_window_host.hpp) is the shell's.
//
// Every operation but post runs on the host's main thread; the flow reaches it through post. An
// operation on a label that has no window does nothing.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace quorvel::screen_capture {

// What an overlay window is built with; it is built hidden and unfocused, without frame, shadow
// or taskbar entry, kept above, and closed (not reloaded) when its page's process dies.
struct OverlaySpec {
  std::string label;
  std::string title;
  std::string url;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Any thread. Runs `work` on the main thread, or drops it unrun (false) once the loop has gone.
  virtual bool post(std::function<void()> work) = 0;

  virtual bool exists(const std::string& label) = 0;
  virtual tl::expected<void, std::string> build_overlay(const OverlaySpec& spec) = 0;
  // Runs `on_destroyed` on the main thread when the window is destroyed, however it ends.
  virtual void on_destroyed(const std::string& label, std::function<void()> on_destroyed) = 0;
  virtual void hide(const std::string& label) = 0;
  virtual void show(const std::string& label) = 0;
  virtual void unminimize(const std::string& label) = 0;
  virtual void focus(const std::string& label) = 0;
  virtual void set_always_on_top(const std::string& label, bool on) = 0;
  // Keys go to this window whichever one the desktop gives the keyboard to, until
  // release_keyboard; where the window manager gives the focus, the host may leave it at that.
  virtual void grab_keyboard(const std::string& label) = 0;
  virtual void release_keyboard() = 0;
  // Physical pixels of the screen.
  virtual void set_position(const std::string& label, int x, int y) = 0;
  virtual void set_size(const std::string& label, int width, int height) = 0;
  virtual void destroy(const std::string& label) = 0;
  // The mouse pointer in physical screen pixels, or none.
  virtual std::optional<std::pair<double, double>> cursor_position() = 0;
  // Runs `changed` on the main thread whenever a monitor is added or removed or one changes its
  // place, until unwatch_monitors; a second watch replaces the first.
  virtual void watch_monitors(std::function<void()> changed) = 0;
  virtual void unwatch_monitors() = 0;
};

}  // namespace quorvel::screen_capture
