#pragma once
// Web-view glue for page_frames.h: the frame script in its own script world, its
// reports, the top-level commits, and the loads the client starts itself.
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/page_requests/page_frames.h"

namespace ew {

// For the main window's view and its content manager, before the first load.
void watch_frames(WebKitWebView* view, WebKitUserContentManager* content);

// What is known of the view's page; an empty record for a view not watched.
const PageFrames& page_frames(WebKitWebView* view);

// The top-level address the view last committed (its own uri moves as soon as a
// load starts); empty for a view not watched or before the first commit.
std::string committed_page_uri(WebKitWebView* view);

// Loads `url` in the view as the client's own load (main thread).
void load_own_page(WebKitWebView* view, const std::string& url);

// Whether the view's navigation to `url` is one load_own_page() started; true once.
bool take_own_load(WebKitWebView* view, std::string_view url);

}  // namespace ew
