#pragma once
// Engine glue for the downloads a page starts: a page that is not the client's own
// needs the user's press for each; at its end the desktop is told it finished (a
// click opens the folder holding the file) or failed, and nothing when it was
// cancelled, a burst of them in one summary. Without a notification service
// nothing is told.
#include <webkit2/webkit2.h>

namespace ew {

// The user's presses in the view, which downloads of pages that are not the client's own need.
void watch_download_presses(WebKitWebView* view);

// From the context's "download-started": false when the download was cancelled for want of a press.
bool admit_download(WebKitDownload* download);

// From the context's "download-started", once per download.
void announce_download_end(WebKitDownload* download);

}  // namespace ew
