#pragma once
// Web-view glue for files the user drops on an official page: the engine names
// them only by address, so they reach the page's drop handler as File objects,
// from a script world of the client's own; the page learns no path.
#include <webkit2/webkit2.h>

namespace ew {

void connect_file_drop(WebKitWebView* view, WebKitUserContentManager* content);

}  // namespace ew
