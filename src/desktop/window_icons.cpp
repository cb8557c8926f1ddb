/*
 * Decodes PNG images held in memory into pixbufs, gathers them in a GList in the order given and
 * hands the list to GTK as the default icons. The first image that fails ends the run before GTK
 * is called, so the earlier default stays in place.
 */
#include "desktop/window_icons.hpp"

#include <gtk/gtk.h>

namespace quorvel::desktop {
namespace {

tl::expected<GdkPixbuf*, std::string> decode(std::span<const unsigned char> png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) {
    std::string reason = error ? error->message : "no PNG decoder";
    g_clear_error(&error);
    return tl::unexpected(std::move(reason));
  }
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
  // A loader is always closed; after a failed write its own complaint adds nothing.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  GdkPixbuf* image = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the pixbuf it hands out, so this extra reference keeps it alive past the unref
  // of the loader below. The caller has to release it.
  if (image) g_object_ref(image);
  // Copied before the error is cleared, because the text belongs to the error.
  std::string reason = error ? error->message : "not a PNG image";
  g_clear_error(&error);
  g_object_unref(loader);
  if (!image) return tl::unexpected(std::move(reason));
  return image;
}

}  // namespace

tl::expected<void, std::string> set_default_window_icons(
    std::span<const std::span<const unsigned char>> pngs) {
  GList* images = nullptr;
  for (const auto& png : pngs) {
    auto image = decode(png);
    if (!image) {
      g_list_free_full(images, g_object_unref);
      return tl::unexpected(image.error());
    }
    images = g_list_append(images, *image);
  }
  gtk_window_set_default_icon_list(images);  // takes its own references
  g_list_free_full(images, g_object_unref);
  return {};
}

}  // namespace quorvel::desktop
