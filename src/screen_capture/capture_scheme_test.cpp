/*
 * Calls serve_capture_protocol directly, with a real StateRegistry and no windows. The single test
 * goes through three situations in order: no state registered, a capture pending with two
 * pictures, and that capture ended. For the pending capture, a table pairs path and label with the
 * complete answer expected.
 */
#include "screen_capture/capture_scheme.hpp"

#include <gtest/gtest.h>

#include "screen_capture/capture_state.hpp"

namespace quorvel::screen_capture {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(CaptureScheme, ServesThePageAnytimeAndEachOverlayItsOwnPicture) {
  shell::StateRegistry states;
  // Builds the request in the order path, method, label; the label plays the part of the window
  // that asks.
  auto ask = [&](std::string path, std::string label) {
    return serve_capture_protocol({std::move(path), "GET", std::move(label)}, states);
  };
  // Before the state exists: the page, but no picture.
  EXPECT_EQ(ask("/shot", "capture-overlay-0-0").status, 404);
  EXPECT_EQ(ask("/", "capture-overlay-0-0").status, 200);

  auto state = std::make_shared<CaptureState>("/nonexistent", nullptr);
  states.manage(state);
  auto a = std::make_shared<MonitorShot>();
  a->image_width = 3;
  a->image_height = 2;
  // 3 × 2 pixels of 4 bytes give the 24 bytes of value 1 that the first case expects as its body.
  a->rgba.assign(3 * 2 * 4, 1);
  auto b = std::make_shared<MonitorShot>();
  b->image_width = 1;
  b->image_height = 1;
  // Four different values, so a change in the order of the channels would show in the body.
  b->rgba = {9, 8, 7, 255};
  // Both senders are left empty, because serving a picture reads only labels and shots. The
  // sequence number in the labels is 3, so "capture-overlay-2-0" in the table looks like an
  // overlay of another capture and must get no picture.
  state->begin({std::nullopt, std::nullopt, {"capture-overlay-3-0", "capture-overlay-3-1"},
                {a, b}, {false, false}});

  const Headers only_cache = {{"Cache-Control", "no-store"}};
  struct Case {
    const char* path;
    const char* label;
    int status;
    Headers headers;
    std::string body;
  };
  const std::string page(overlay_page());
  const Case cases[] = {
      {"/shot", "capture-overlay-3-0", 200,
       {{"Cache-Control", "no-store"}, {"Content-Type", "application/octet-stream"},
        {"X-Image-Width", "3"}, {"X-Image-Height", "2"}},
       std::string(24, '\1')},
      {"/shot", "capture-overlay-3-1", 200,
       {{"Cache-Control", "no-store"}, {"Content-Type", "application/octet-stream"},
        {"X-Image-Width", "1"}, {"X-Image-Height", "1"}},
       "\x09\x08\x07\xff"},
      {"/shot", "main", 404, only_cache, ""},
      {"/shot", "capture-overlay-2-0", 404, only_cache, ""},
      {"/shot", "", 404, only_cache, ""},
      {"/shot/", "capture-overlay-3-0", 404, only_cache, ""},
      {"/Shot", "capture-overlay-3-0", 404, only_cache, ""},
      {"/index.htm", "capture-overlay-3-0", 404, only_cache, ""},
      {"/favicon.ico", "main", 404, only_cache, ""},
      {"/", "main", 200,
       {{"Cache-Control", "no-store"}, {"Content-Type", "text/html; charset=utf-8"},
        {"Content-Security-Policy", std::string(kOverlayPolicy)}},
       page},
      {"/index.html", "capture-overlay-3-0", 200,
       {{"Cache-Control", "no-store"}, {"Content-Type", "text/html; charset=utf-8"},
        {"Content-Security-Policy", std::string(kOverlayPolicy)}},
       page},
  };
  for (const auto& c : cases) {
    auto r = ask(c.path, c.label);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.label;
    // Compares the whole list, so an extra header or another order fails as well as a missing one.
    EXPECT_EQ(r.headers, c.headers) << c.path << " " << c.label;
    EXPECT_EQ(r.body, c.body) << c.path << " " << c.label;
  }
  EXPECT_NE(page.find("<title>화면 캡처</title>"), std::string::npos);

  // Ending the capture drops its labels, so the same request that returned a picture above now
  // gets the answer of an unknown window.
  state->end();
  auto after = ask("/shot", "capture-overlay-3-0");
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.headers, only_cache);
}

}  // namespace
}  // namespace quorvel::screen_capture
