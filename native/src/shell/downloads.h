#pragma once
// Engine glue for the end of a download a page started: the desktop is told it
// finished (a click opens the folder holding the file) or failed, and nothing
// when it was cancelled. Without a notification service nothing changes.
#include <webkit2/webkit2.h>

namespace ew {

// From the context's "download-started", once per download.
void announce_download_end(WebKitDownload* download);

}  // namespace ew
