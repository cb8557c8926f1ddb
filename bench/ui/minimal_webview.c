// The smallest WebKitGTK 4.1 program a user could compare Quorvel's window with: one 520 x 760
// window holding one web view that shows one static page. Closing the window ends it.
//   minimal_webview [TITLE]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html lang=ko><meta charset=utf-8><title>minimal</title>"
    "<body style=\"margin:0;font:16px sans-serif\"><main style=\"padding:24px\">"
    "<h1>로그인</h1></main></body></html>";

static void on_destroy(GtkWidget* widget, gpointer data) {
  (void)widget;
  (void)data;
  gtk_main_quit();
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "minimal webview");
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 760);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
