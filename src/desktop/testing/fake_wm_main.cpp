// A stand-in window manager for tests: it announces itself the EWMH way (_NET_SUPPORTING_WM_CHECK
// and _NET_SUPPORTED on the root window) but without the "above" state, as some compositors'
// X11 window managers do, and manages nothing. It runs until it is killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <vector>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "fake-wm: cannot open the display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  const Window check = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
  auto atom = [&](const char* name) { return XInternAtom(display, name, False); };

  const char name[] = "fake-wm";
  XChangeProperty(display, check, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name), sizeof name - 1);
  for (Window w : {check, root}) {
    XChangeProperty(display, w, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
  }
  std::vector<Atom> supported;
  for (const char* hint : {"_NET_SUPPORTED", "_NET_SUPPORTING_WM_CHECK", "_NET_WM_NAME",
                           "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_HIDDEN",
                           "_NET_ACTIVE_WINDOW"}) {
    supported.push_back(atom(hint));
  }
  XChangeProperty(display, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(supported.data()),
                  static_cast<int>(supported.size()));
  XFlush(display);
  for (XEvent event;;) XNextEvent(display, &event);
}
