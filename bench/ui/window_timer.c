// Starts a program and times its window on the X server:
//   window_timer TITLE PROGRAM [ARGS...]
// prints "pid PID", then "mapped MS" once a top-level window titled TITLE is viewable and
// "painted MS" for the first moment its picture was what it shows once settled (unchanged for
// 2 s), both from the exec; a picture that never settles within a minute is an error. The
// program is left running; the caller stops it by its pid.

#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int has_title(Display* d, Window w, const char* title) {
  char* name = NULL;
  int found = 0;
  if (XFetchName(d, w, &name) && name) {
    found = strcmp(name, title) == 0;
    XFree(name);
  }
  return found;
}

// The viewable window titled `title`, searched two levels below the root (window managers put
// clients into frames).
static Window find_window(Display* d, Window parent, const char* title, int depth) {
  Window root, up, *children = NULL, hit = 0;
  unsigned n = 0;
  if (!XQueryTree(d, parent, &root, &up, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !hit; i++) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    if (has_title(d, children[i], title)) hit = children[i];
    else if (depth > 0) hit = find_window(d, children[i], title, depth - 1);
  }
  if (children) XFree(children);
  return hit;
}

static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

static uint64_t picture_hash(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return 0;
  XImage* image = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < image->height; y += 2) {
    for (int x = 0; x < image->width; x += 2) {
      h = (h ^ XGetPixel(image, x, y)) * 1099511628211ull;
    }
  }
  XDestroyImage(image);
  return h;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: window_timer TITLE PROGRAM [ARGS...]\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "window_timer: no X display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  const double start = now_ms();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  printf("pid %d\n", (int)pid);
  fflush(stdout);
  Window w = 0;
  while (!(w = find_window(d, DefaultRootWindow(d), argv[1], 2))) {
    if (now_ms() - start > 60000) {
      fprintf(stderr, "window_timer: no window \"%s\"\n", argv[1]);
      return 1;
    }
    usleep(1000);
  }
  printf("mapped %.1f\n", now_ms() - start);
  fflush(stdout);
  enum { kMax = 20000 };
  static double when[kMax];
  static uint64_t hash[kMax];
  int n = 0;
  double settled_since = now_ms();
  while (n < kMax) {
    when[n] = now_ms() - start;
    hash[n] = picture_hash(d, w);
    if (n > 0 && hash[n] != hash[n - 1]) settled_since = now_ms();
    n++;
    if (now_ms() - settled_since > 2000) break;
    if (now_ms() - start > 60000 || n == kMax) {
      fprintf(stderr, "window_timer: the picture of \"%s\" never settled (an animation?)\n", argv[1]);
      return 1;
    }
    usleep(2000);
  }
  int first = n - 1;
  while (first > 0 && hash[first - 1] == hash[n - 1]) first--;
  printf("painted %.1f\n", when[first]);
  return 0;
}
