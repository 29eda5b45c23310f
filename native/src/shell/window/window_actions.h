#pragma once
// Web-view glue for the window keys: reload, find, close, full screen and print,
// on the keys the page did not take.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ew {

// Puts `view` into `window` under its find bar and connects the window keys.
void add_view_with_window_keys(GtkWindow* window, WebKitWebView* view);

}  // namespace ew
