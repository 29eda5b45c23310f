#pragma once
// Signs on the desktop that a message came: the window's urgency hint for a page
// notification shown while the window is not active, and the launcher entry's
// count from an official page's title. The window's own title never changes.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ew {

// Connect before the page's notifications are handled (attach_page_media): that
// handler ends the signal's emission.
void watch_attention(GtkWindow* window, WebKitWebView* view);

}  // namespace ew
