/* Baseline for the start-up and memory figures: the least a GTK 3 +
 * WebKitGTK 4.1 program can do to show a page. Loads argv[1]. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static void on_web_view_close(WebKitWebView *view, gpointer window) {
  (void)view;
  gtk_widget_destroy(GTK_WIDGET(window));
}

int main(int argc, char **argv) {
  if (argc < 2) {
    g_printerr("usage: %s URL\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget *view = webkit_web_view_new();
  g_signal_connect(view, "close", G_CALLBACK(on_web_view_close), window);
  gtk_container_add(GTK_CONTAINER(window), view);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_grab_focus(view);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
