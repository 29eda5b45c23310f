#pragma once
// Web-view glue for where a user's click on a page leads: the links the
// link-click script posts from its own script world, and the engine's context menu.
#include <webkit2/webkit2.h>

#include "shell/page_requests/view_requests.h"

namespace ew {

// Registers the link-click script's message handler in its world on `content`
// and opens what decide_posted_link accepts for `view`'s committed page.
void connect_posted_links(WebKitUserContentManager* content, WebKitWebView* view, OpenInBrowser open);

// The view's context menu as plan_context_menu has it for the committed page.
void connect_context_menu(WebKitWebView* view, OpenInBrowser open);

}  // namespace ew
