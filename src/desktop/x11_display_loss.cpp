#include "desktop/x11_display_loss.hpp"

#include <unistd.h>

#include <atomic>

#include <gdk/gdkx.h>

namespace quorvel::desktop {
namespace {

// Set once and never freed: Xlib may call the handler at any time until the process ends.
std::function<void(const std::string&)>* lost_handler = nullptr;
std::atomic<bool> handling{false};
thread_local bool handling_here = false;

[[noreturn]] void display_lost(Display* display) {
  if (!handling.exchange(true)) {
    handling_here = true;
    if (lost_handler) {
      const char* name = display ? DisplayString(display) : nullptr;
      (*lost_handler)(name ? name : "");
    }
    ::_exit(1);
  }
  // An X call made while handling the loss, on the same thread, ends the process; another thread
  // waits for the first to end it (it must not cut the saving of a recording short).
  if (handling_here) ::_exit(1);
  for (;;) ::pause();
}

int io_error(Display* display) { display_lost(display); }

#ifdef QUORVEL_HAVE_X_IO_ERROR_EXIT_HANDLER
void io_error_exit(Display* display, void*) { display_lost(display); }
#endif

}  // namespace

void on_x11_display_lost(std::function<void(const std::string& display)> on_lost) {
  lost_handler = new std::function<void(const std::string&)>(std::move(on_lost));
  XSetIOErrorHandler(io_error);
#ifdef QUORVEL_HAVE_X_IO_ERROR_EXIT_HANDLER
  // libX11 1.7 and later call this one after the handler above would have returned.
  GdkDisplay* gdk_display = gdk_display_get_default();
  if (gdk_display && GDK_IS_X11_DISPLAY(gdk_display)) {
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(gdk_display), io_error_exit, nullptr);
  }
#endif
}

}  // namespace quorvel::desktop
