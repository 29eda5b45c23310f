#pragma once
// The find bar: an entry and a match count under the window's top edge, over the
// page, searching with the engine's find controller (case-insensitive, wrapping).
#include <functional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/window/window_keys.h"

namespace ew {

// What the bar's entry hands on: the window keys typed while it has the focus.
using WindowActionRun = std::function<void(WindowAction)>;

// Makes the bar for `view` and returns the widget that holds both, for the window.
GtkWidget* make_find_bar(WebKitWebView* view, WindowActionRun run);

// Shows the bar with its entry focused and its text selected.
void open_find_bar(WebKitWebView* view);

// The next or previous match of the bar's text; opens the bar when it has none.
void step_find(WebKitWebView* view, bool forward);

}  // namespace ew
