#pragma once
// GtkWindowHost: the capture flow's window operations on the shell's windows. Overlay windows are
// webview windows of the application like the main window; the flow reaches them by label.

#include <memory>
#include <utility>
#include <vector>

#include "screen_capture/window_host.hpp"
#include "shell/application.hpp"

namespace quorvel::screen_capture {

class GtkWindowHost final : public WindowHost {
 public:
  explicit GtkWindowHost(std::weak_ptr<shell::Application> app) : app_(std::move(app)) {}

  bool post(std::function<void()> work) override;
  bool exists(const std::string& label) override;
  tl::expected<void, std::string> build_overlay(const OverlaySpec& spec) override;
  void on_destroyed(const std::string& label, std::function<void()> on_destroyed) override;
  void hide(const std::string& label) override;
  void show(const std::string& label) override;
  void unminimize(const std::string& label) override;
  void focus(const std::string& label) override;
  void set_always_on_top(const std::string& label, bool on) override;
  void grab_keyboard(const std::string& label) override;
  void release_keyboard() override;
  void set_position(const std::string& label, int x, int y) override;
  void set_size(const std::string& label, int width, int height) override;
  void destroy(const std::string& label) override;
  std::optional<std::pair<double, double>> cursor_position() override;
  void watch_monitors(std::function<void()> changed) override;
  void unwatch_monitors() override;

 private:
  shell::Window* window(const std::string& label);

  std::weak_ptr<shell::Application> app_;
  // The GDK signal handlers and the root window filter's callback of watch_monitors; main
  // thread only. A host that ends still watching leaks its filter's callback rather than leave
  // the filter a dangling one (it may end off the main thread).
  std::vector<std::pair<void*, unsigned long>> monitor_handlers_;
  std::function<void()>* root_changed_ = nullptr;
  // The overlays are override-redirect windows (on XWayland), which no window manager focuses.
  bool overlays_unmanaged_ = false;
  std::string keyboard_holder_;  // the window of grab_keyboard; main thread only
};

}  // namespace quorvel::screen_capture
