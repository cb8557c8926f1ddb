#include "desktop/gtk_always_on_top.hpp"

namespace quorvel::desktop {
namespace {

constexpr std::string_view kWindowGone = "the window no longer exists";

class GtkAlwaysOnTop final : public AlwaysOnTop {
 public:
  GtkAlwaysOnTop(GtkWindow* window, PostToMain post) : post_(std::move(post)) {
    g_weak_ref_init(&window_, window);
  }
  ~GtkAlwaysOnTop() override { g_weak_ref_clear(&window_); }
  GtkAlwaysOnTop(const GtkAlwaysOnTop&) = delete;
  GtkAlwaysOnTop& operator=(const GtkAlwaysOnTop&) = delete;

  tl::expected<void, std::string> set_always_on_top(bool on) override {
    return wait_on_main<tl::expected<void, std::string>>(
        post_,
        [this, on]() -> tl::expected<void, std::string> {
          auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&window_));
          auto done = gtk_set_keep_above(window, on);
          if (window) g_object_unref(window);
          return done;
        },
        tl::unexpected(std::string(kWindowGone)));
  }

 private:
  PostToMain post_;
  GWeakRef window_;  // GWeakRef is safe to clear on any thread
};

}  // namespace

tl::expected<void, std::string> gtk_set_keep_above(GtkWindow* window, bool on) {
  if (!window || gtk_widget_in_destruction(GTK_WIDGET(window))) {
    return tl::unexpected(std::string(kWindowGone));
  }
  gtk_window_set_keep_above(window, on ? TRUE : FALSE);
  return {};
}

std::unique_ptr<AlwaysOnTop> make_gtk_always_on_top(GtkWindow* window, PostToMain post) {
  return std::make_unique<GtkAlwaysOnTop>(window, std::move(post));
}

}  // namespace quorvel::desktop
