/*
 * Puts text on the clipboard by becoming its owner and answering paste requests from a heap copy.
 * A worker's write is posted to the main thread, where the copy is handed to GTK; give_text then
 * serves it on request and forget_text frees it once GTK drops the contents.
 */
#include "desktop/gtk_clipboard.hpp"

#include <gtk/gtk.h>

namespace quorvel::desktop {
namespace {

// Runs for a paste request, possibly long after the write returned, so it reads only the string
// GTK holds.
void give_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer owner) {
  const auto* text = static_cast<const std::string*>(owner);
  gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

void forget_text(GtkClipboard*, gpointer owner) { delete static_cast<std::string*>(owner); }

class GtkTextClipboard final : public Clipboard {
 public:
  explicit GtkTextClipboard(PostToMain post) : post_(std::move(post)) {}

  tl::expected<void, std::string> write_text(std::string_view text) override {
    // The posted task owns its text and does not depend on the caller's view.
    std::string copy(text);
    return wait_on_main<tl::expected<void, std::string>>(
        post_, [copy = std::move(copy)] { return gtk_clipboard_write_text(copy); },
        tl::unexpected(std::string(kClipboardUnknown)));
  }

 private:
  PostToMain post_;
};

}  // namespace

tl::expected<void, std::string> gtk_clipboard_write_text(std::string_view text) {
  GdkDisplay* display = gdk_display_get_default();
  // Checked before the clipboard is touched, so refused text leaves the old contents in place.
  // With an explicit length, an embedded NUL byte also fails validation.
  if (!display || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return tl::unexpected(std::string(kClipboardUnknown));
  }
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);

  // Unlike gtk_clipboard_set_text, set_with_data says whether the program became the owner.
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  auto* owned = new std::string(text);
  const gboolean owner =
      gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), give_text, forget_text, owned);
  gtk_target_table_free(targets, count);
  gtk_target_list_unref(list);
  // When the claim fails GTK calls neither callback, so the string is still owned here.
  if (!owner) {
    delete owned;
    return tl::unexpected(std::string(kClipboardUnknown));
  }

  // Returns at once when no clipboard manager runs.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  // Storing must follow the line above, where null and 0 mark every offered format as storable.
  gtk_clipboard_store(clipboard);
  return {};
}

std::unique_ptr<Clipboard> make_gtk_clipboard(PostToMain post) {
  return std::make_unique<GtkTextClipboard>(std::move(post));
}

}  // namespace quorvel::desktop
