/*
 * Reads the root window monitor by monitor over a fresh XCB connection. capture_or_refused finds
 * the screen, lists the monitors, and for each one fetches the pixels, converts them by the
 * server's pixel format and lists the monitors again to catch a change in between. One monitor's
 * failure fails the whole capture. `root_refused` is passed down to read_picture, the one place
 * that can set it to true. Connection and replies are owned by smart pointers, so the early
 * returns release them.
 */
#include "screen_capture/source/xcb_screen_source.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "log/log.hpp"
#include "screen_capture/source/pixel_format.hpp"

namespace quorvel::screen_capture {
namespace {

// XCB hands out replies as malloc'd blocks, which have to go back through free and not delete.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

// xcb_connect returns an object even when connecting failed, and that one needs xcb_disconnect
// too.
struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

AppError shot_failed(std::string_view cause) {
  return AppError{ErrorCode::screen, with_cause(kShotFailed, cause)};
}

std::string x_error_text(const xcb_generic_error_t* error) {
  return fmt::format("X error {} (request {}.{})", error->error_code, error->major_code,
                     error->minor_code);
}

// Costs a round trip. The name in the reply has no terminating zero, hence the explicit length; a
// failed request gives an empty name.
std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

// The active RandR monitors in the server's order; the whole root when RandR has none.
Result<std::vector<MonitorPlace>> list_monitors(xcb_connection_t* c, xcb_screen_t* screen) {
  std::vector<MonitorPlace> out;
  // This reply belongs to the connection's cache and must not be freed, so it stays a raw pointer.
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr && randr->present) {
    Reply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
        c, xcb_randr_query_version(c, 1, 5), nullptr));
    // GetMonitors came with RandR 1.5: 1.6 and 2.0 pass, while 1.4 falls through to the whole root
    // below.
    if (version && (version->major_version > 1 || version->minor_version >= 5)) {
      xcb_generic_error_t* error = nullptr;
      Reply<xcb_randr_get_monitors_reply_t> monitors(xcb_randr_get_monitors_reply(
          c, xcb_randr_get_monitors(c, screen->root, 1), &error));
      if (!monitors) {
        std::string text = error ? x_error_text(error) : "no answer to RRGetMonitors";
        std::free(error);
        return fail(shot_failed(text));
      }
      for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
           xcb_randr_monitor_info_next(&it)) {
        out.push_back({atom_name(c, it.data->name), it.data->x, it.data->y, it.data->width,
                       it.data->height});
      }
    }
  }
  if (out.empty()) {
    out.push_back({"", 0, 0, screen->width_in_pixels, screen->height_in_pixels});
  }
  return out;
}

// Puts together what to_rgba needs from two places in the setup: bits per pixel and row padding
// from the format with the root's depth, since depth 24 is commonly stored in 32 bits, and the
// colour masks from the root's visual.
XPixelFormat format_of(xcb_connection_t* c, const xcb_screen_t* screen) {
  XPixelFormat f;
  f.depth = screen->root_depth;
  const xcb_setup_t* setup = xcb_get_setup(c);
  f.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == screen->root_depth) {
      f.bits_per_pixel = it.data->bits_per_pixel;
      f.scanline_pad = it.data->scanline_pad;
    }
  }
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) {
        f.red_mask = v.data->red_mask;
        f.green_mask = v.data->green_mask;
        f.blue_mask = v.data->blue_mask;
      }
    }
  }
  return f;
}

Result<std::vector<std::uint8_t>> read_picture(xcb_connection_t* c, xcb_screen_t* screen,
                                               const MonitorPlace& m, bool& root_refused) {
  // Checked before the sizes are narrowed to the request's 16-bit fields below.
  if (m.width == 0 || m.height == 0 || m.width > 0x7fff || m.height > 0x7fff) {
    return fail(shot_failed(fmt::format("monitor {} has size {}x{}", m.name, m.width, m.height)));
  }
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(m.x),
                    static_cast<std::int16_t>(m.y), static_cast<std::uint16_t>(m.width),
                    static_cast<std::uint16_t>(m.height), ~0u),
      &error));
  if (!image) {
    // BadMatch for a rectangle inside the root: the server holds no picture of its root.
    const bool inside = m.x >= 0 && m.y >= 0 &&
                        std::int64_t{m.x} + m.width <= screen->width_in_pixels &&
                        std::int64_t{m.y} + m.height <= screen->height_in_pixels;
    // On a 1920 wide root, a monitor at x 1920 with width 1280 ends at 3200: BadMatch then only
    // means a rectangle outside the root, and the flag stays false. The sums are made in 64 bits
    // so they cannot overflow.
    root_refused = error && error->error_code == XCB_MATCH && inside;
    std::string text = error ? x_error_text(error) : "no answer to GetImage";
    std::free(error);
    return fail(shot_failed(text));
  }
  // The span points into the reply, so `image` has to live until the conversion is done.
  std::span<const std::uint8_t> data(xcb_get_image_data(image.get()),
                                     static_cast<std::size_t>(xcb_get_image_data_length(image.get())));
  auto rgba = to_rgba(data, m.width, m.height, format_of(c, screen));
  if (!rgba) return fail(shot_failed(rgba.error()));
  return std::move(*rgba);
}

}  // namespace

// Asks for the extension by name on a connection of its own. No connection or no reply counts as
// not XWayland.
bool XcbScreenSource::is_xwayland() {
  std::unique_ptr<xcb_connection_t, Disconnect> c(
      xcb_connect(display_.empty() ? nullptr : display_.c_str(), nullptr));
  if (xcb_connection_has_error(c.get()) != 0) return false;
  constexpr std::string_view name = "XWAYLAND";
  Reply<xcb_query_extension_reply_t> reply(xcb_query_extension_reply(
      c.get(), xcb_query_extension(c.get(), name.size(), name.data()), nullptr));
  return reply && reply->present;
}

Result<std::vector<MonitorShot>> XcbScreenSource::capture_or_refused(bool& root_refused) {
  root_refused = false;
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, Disconnect> c(
      xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screen_number));
  if (const int error = xcb_connection_has_error(c.get()); error != 0) {
    const char* name = display_.empty() ? std::getenv("DISPLAY") : display_.c_str();
    return fail(shot_failed(
        fmt::format("cannot connect to X display {} (error {})", name ? name : "", error)));
  }
  xcb_screen_t* screen = nullptr;
  // xcb_connect has set the number of the default screen, which is counted down along the roots:
  // for :0.1 it is 1 at the first root and 0 at the second, which is taken.
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get())); it.rem;
       xcb_screen_next(&it), --screen_number) {
    if (screen_number == 0) {
      screen = it.data;
      break;
    }
  }
  if (!screen) return fail(shot_failed("the X display has no such screen"));

  auto monitors = list_monitors(c.get(), screen);
  if (!monitors) return fail(monitors.error());
  if (monitors->empty()) return fail(ErrorCode::screen, std::string(kNoMonitor));

  std::vector<MonitorShot> shots;
  for (const auto& m : *monitors) {
    auto rgba = read_picture(c.get(), screen, m, root_refused);
    if (!rgba) return fail(rgba.error());
    // The picture is taken first, then the rectangle read again: a mode change in between shows.
    auto again = list_monitors(c.get(), screen);
    if (!again) return fail(again.error());
    const MonitorPlace* now = nullptr;
    // Matched by name, as a monitor's index and place may have changed since the first listing.
    for (const auto& a : *again) {
      if (a.name == m.name) now = &a;
    }
    if (!now) return fail(shot_failed(fmt::format("monitor {} disappeared", m.name)));
    // The place and size come from the second listing, the image size from the first, by which the
    // pixels were read.
    MonitorShot shot{m.name, now->x, now->y, now->width, now->height, m.width, m.height,
                     std::move(*rgba)};
    // Read at 1920x1080 and now 1280x720: the shot is kept with a warning, and its size goes back
    // to 1920x1080 to agree with its pixels, while x and y stay those of the second listing.
    if (shot.width != shot.image_width || shot.height != shot.image_height) {
      log::warn(log::kScreenSource, "모니터 {} 크기 {}x{}와 그림 크기 ({}, {})가 다릅니다",
                shot.name, shot.width, shot.height, shot.image_width, shot.image_height);
      shot.width = shot.image_width;
      shot.height = shot.image_height;
    }
    shots.push_back(std::move(shot));
  }
  return shots;
}

}  // namespace quorvel::screen_capture
