/*
 * Collects the outputs in two round trips on a private connection. The first brings the registry's
 * globals, and on_global binds each output and the xdg-output manager; the second brings the
 * events of those objects, which the listeners write into one Output each. Only then are complete
 * outputs turned into OutputPixels. The callbacks run inside wl_display_roundtrip on the calling
 * thread, so the shared Outputs needs no lock.
 */
#include "screen_capture/source/wayland_outputs.hpp"

#include <wayland-client.h>

#include <cstring>
#include <memory>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace quorvel::screen_capture {
namespace {

struct Output {
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::int32_t mode_width = 0, mode_height = 0, transform = WL_OUTPUT_TRANSFORM_NORMAL;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  // Set by the position event, since 0, 0 is a valid place and cannot stand for "not told".
  bool placed = false;
};

struct Outputs {
  std::vector<std::unique_ptr<Output>> list;
  zxdg_output_manager_v1* manager = nullptr;
};

void on_geometry(void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                 std::int32_t, const char*, const char*, std::int32_t transform) {
  static_cast<Output*>(data)->transform = transform;
}
void on_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
             std::int32_t) {
  // An output may list modes it is not using; only the current one gives its pixels.
  if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
  auto* o = static_cast<Output*>(data);
  o->mode_width = width;
  o->mode_height = height;
}
// Handlers for events of no interest still have to exist: libwayland aborts when an event arrives
// for a null listener entry.
void on_output_done(void*, wl_output*) {}
void on_scale(void*, wl_output*, std::int32_t) {}
void on_name(void*, wl_output*, const char*) {}
void on_description(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {on_geometry, on_mode,  on_output_done,
                                            on_scale,    on_name, on_description};

void on_logical_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  auto* o = static_cast<Output*>(data);
  o->x = x;
  o->y = y;
  o->placed = true;
}
void on_logical_size(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
  auto* o = static_cast<Output*>(data);
  o->width = width;
  o->height = height;
}
void on_xdg_done(void*, zxdg_output_v1*) {}
void on_xdg_name(void*, zxdg_output_v1*, const char*) {}
void on_xdg_description(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgListener = {on_logical_position, on_logical_size, on_xdg_done,
                                              on_xdg_name, on_xdg_description};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  auto* outputs = static_cast<Outputs*>(data);
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    // The listener keeps a raw pointer to the Output, so each one lives on the heap: growing the
    // list moves the unique_ptrs, not the objects.
    auto o = std::make_unique<Output>();
    // Binding above the version the compositor offers is a protocol error, and above 2 nothing
    // here is needed: an offer of 4 binds 2, an offer of 1 binds 1.
    o->output = static_cast<wl_output*>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 2u)));
    wl_output_add_listener(o->output, &kOutputListener, o.get());
    outputs->list.push_back(std::move(o));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    outputs->manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 2u)));
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

// Quarter turns, flipped or not, swap width and height; half turns and plain flips keep them.
bool odd_turn(std::int32_t transform) {
  return transform == WL_OUTPUT_TRANSFORM_90 || transform == WL_OUTPUT_TRANSFORM_270 ||
         transform == WL_OUTPUT_TRANSFORM_FLIPPED_90 ||
         transform == WL_OUTPUT_TRANSFORM_FLIPPED_270;
}

}  // namespace

std::vector<OutputPixels> wayland_output_pixels(const std::string& display) {
  wl_display* wl = wl_display_connect(display.empty() ? nullptr : display.c_str());
  if (!wl) return {};
  Outputs outputs;
  wl_registry* registry = wl_display_get_registry(wl);
  wl_registry_add_listener(registry, &kRegistryListener, &outputs);
  std::vector<OutputPixels> found;
  // The manager may be announced after some outputs, so the xdg outputs are made only once all the
  // globals are in.
  if (wl_display_roundtrip(wl) >= 0 && outputs.manager) {
    for (auto& o : outputs.list) {
      o->xdg = zxdg_output_manager_v1_get_xdg_output(outputs.manager, o->output);
      zxdg_output_v1_add_listener(o->xdg, &kXdgListener, o.get());
    }
    if (wl_display_roundtrip(wl) >= 0) {
      for (const auto& o : outputs.list) {
        // An output that has not told its place, size and current mode is left out rather than
        // reported with zeros.
        if (!o->placed || o->width <= 0 || o->height <= 0 || o->mode_width <= 0 ||
            o->mode_height <= 0) {
          continue;
        }
        // The mode is given unturned, the logical size turned. A 1920x1080 mode turned by 90
        // degrees is reported as 1080x1920 pixels.
        const bool turned = odd_turn(o->transform);
        found.push_back({o->x, o->y, static_cast<std::uint32_t>(o->width),
                         static_cast<std::uint32_t>(o->height),
                         static_cast<std::uint32_t>(turned ? o->mode_height : o->mode_width),
                         static_cast<std::uint32_t>(turned ? o->mode_width : o->mode_height)});
      }
    }
  }
  // Reached after a failed round trip as well, when `xdg` may still be null. The proxies go before
  // the connection they belong to.
  for (auto& o : outputs.list) {
    if (o->xdg) zxdg_output_v1_destroy(o->xdg);
    wl_output_destroy(o->output);
  }
  if (outputs.manager) zxdg_output_manager_v1_destroy(outputs.manager);
  wl_registry_destroy(registry);
  wl_display_disconnect(wl);
  return found;
}

}  // namespace quorvel::screen_capture
