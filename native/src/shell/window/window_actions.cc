#include "shell/window/window_actions.h"

#include <memory>

#include "platform/gobject_ptr.h"
#include "platform/main_loop.h"
#include "shell/page_requests/frame_watch.h"
#include "shell/page_requests/official_origins.h"
#include "shell/page_requests/view_requests.h"
#include "shell/window/find_bar.h"
#include "shell/window/window_keys.h"

namespace ew {
namespace {

bool is_fullscreen(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  return surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

void print_page(GtkWindow* window, WebKitWebView* view) {
  // The dialog runs a loop of its own: started from the main loop, not inside the
  // key's handler. The weak references let a window closed meanwhile go.
  auto refs = std::shared_ptr<GWeakRef[]>(new GWeakRef[2], [](GWeakRef* r) {
    g_weak_ref_clear(&r[0]);
    g_weak_ref_clear(&r[1]);
    delete[] r;
  });
  g_weak_ref_init(&refs[0], window);
  g_weak_ref_init(&refs[1], view);
  run_on_main([refs] {
    GObjectPtr<GtkWindow> w(static_cast<GtkWindow*>(g_weak_ref_get(&refs[0])));
    GObjectPtr<WebKitWebView> v(static_cast<WebKitWebView*>(g_weak_ref_get(&refs[1])));
    if (!w || !v) return;
    GObjectPtr<WebKitPrintOperation> operation(webkit_print_operation_new(v.get()));
    webkit_print_operation_run_dialog(operation.get(), w.get());
  });
}

void act(GtkWindow* window, WebKitWebView* view, WindowAction action) {
  switch (action) {
    case WindowAction::Reload:
      webkit_web_view_reload(view);
      break;
    case WindowAction::ReloadBypassingCache:
      webkit_web_view_reload_bypass_cache(view);
      break;
    case WindowAction::OpenFind:
      open_find_bar(view);
      break;
    case WindowAction::FindNext:
    case WindowAction::FindPrevious:
      step_find(view, action == WindowAction::FindNext);
      break;
    case WindowAction::Close:
      // The window manager's close: the window's delete-event, then its end.
      gtk_window_close(window);
      break;
    case WindowAction::ToggleFullscreen:
      if (is_fullscreen(window)) {
        gtk_window_unfullscreen(window);
      } else {
        gtk_window_fullscreen(window);
      }
      break;
    case WindowAction::Print:
      print_page(window, view);
      break;
    case WindowAction::None:
      break;
  }
}

}  // namespace

void add_view_with_window_keys(GtkWindow* window, WebKitWebView* view) {
  GtkWidget* holder = make_find_bar(view, [window, view](WindowAction action) { act(window, view, action); });
  gtk_container_add(GTK_CONTAINER(window), holder);
  // Connected after the engine's own handler: that one takes every key first and
  // hands it back only when the page did not call preventDefault on its keydown.
  connect_signal<std::function<gboolean(GtkWidget*, GdkEventKey*)>, GtkWidget*, GdkEventKey*>(
      GTK_WIDGET(view), "key-press-event",
      [window, view](GtkWidget*, GdkEventKey* event) -> gboolean {
        const PageKind page = classify_page(committed_page_uri(view), official_server_origins());
        const WindowAction action = window_key_action(key_press_of(event), page, false);
        if (action == WindowAction::None) return FALSE;
        act(window, view, action);
        return TRUE;
      },
      G_CONNECT_AFTER);
}

}  // namespace ew
