#pragma once
// Web-view glue for the user's paste into an official page: the text the engine
// pastes is listed in the event's clipboardData, and an image on the clipboard
// comes along as a File, from a script world of the client's own.
#include <webkit2/webkit2.h>

namespace ew {

void connect_clipboard_paste(WebKitWebView* view, WebKitUserContentManager* content);

}  // namespace ew
