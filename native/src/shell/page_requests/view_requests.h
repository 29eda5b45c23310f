#pragma once
// Web-view glue for what a page asks of the window beyond navigating itself:
// new windows, the way back and forward, and per-site engine policies.
#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/page_requests/history_keys.h"

namespace ew {

using OpenInBrowser = std::function<void(std::string url)>;

// Script-opened windows (the view's "create" signal): never a second window.
void connect_new_window_requests(WebKitWebView* view, OpenInBrowser open);

// A new-window navigation decision (links aimed at another window): decided and
// ignored here, so the engine never asks for a window. Returns TRUE.
gboolean decide_new_window_action(WebKitWebView* view, WebKitPolicyDecision* decision, const OpenInBrowser& open);

// A navigation the guard allowed that is really a new-window request (a link
// clicked with the middle button): decided as one and ignored. FALSE otherwise.
gboolean take_new_window_click(WebKitWebView* view, WebKitPolicyDecision* decision, const OpenInBrowser& open);

// The step back or forward the history keys would take from the view's page, and taking it.
HistoryStep plan_view_history(WebKitWebView* view, HistoryDirection direction);
void step_history(WebKitWebView* view, HistoryDirection direction);

// A key press as the pure key tables read it.
KeyPress key_press_of(const GdkEventKey* event);

// Alt+Left/Alt+Right and the Back/Forward keys on the window, the mouse's side
// buttons on the view.
void connect_history_keys(GtkWidget* window, WebKitWebView* view);

// Accepts an allowed navigation to `uri` with the site policies that origin gets.
// FALSE when the engine's defaults apply and the caller lets it go ahead as usual.
gboolean use_with_site_policies(WebKitPolicyDecision* decision, const char* uri);

}  // namespace ew
