#pragma once
// Engine glue for what pages may use of the desktop: permission requests and
// queries, the capture dialog, notifications, media capture and spell-checking.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ew {

// Context-wide: spell-checking languages, notification permissions of the
// official origins for every web process, the desktop notification service.
void setup_page_media(WebKitWebContext* context);

// For the main window's view, before its first load.
void attach_page_media(WebKitWebView* view, GtkWindow* window);

}  // namespace ew
