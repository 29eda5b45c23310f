#pragma once
// When a start is up: the window is shown and the launcher page has loaded and had a
// bridge call answered. After an update that is what tells the watcher that the new
// program works, and what lets a start clean up after a watcher that did not finish.
#include <functional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ew {

// Calls `ready` once, on the main thread. Nothing is added to the page afterwards.
void watch_start_ready(GtkWidget* window, WebKitWebView* view, std::function<void()> ready);

}  // namespace ew
