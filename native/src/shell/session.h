#pragma once
// What keeps a session alive across the engine's own failures: cookies kept on
// disk, and a page brought back when its web process ends or an official load fails.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <webkit2/webkit2.h>

#include "platform/gobject_ptr.h"

namespace ew {

// Where the engine keeps the site data and the cache of this program: its default
// places, $XDG_DATA_HOME/emberwick and $XDG_CACHE_HOME/emberwick, made the user's
// only. Where either cannot be (a symbolic link, another owner, ...), that is
// logged and the manager keeps everything in memory for this run.
GObjectPtr<WebKitWebsiteDataManager> private_website_data_manager();

// Keeps the context's cookies in its data directory for this program (where the
// engine keeps local storage), in the engine's SQLite store; the file is the
// user's only. Cookies without an expiry still end with the process.
std::expected<std::filesystem::path, std::string> keep_cookies(WebKitWebContext* context);

// Watches the main window's page for the life of the view. `update_running` tells
// whether a desktop update is under way in this process; called on the main thread.
void watch_page(WebKitWebView* view, std::function<bool()> update_running);

}  // namespace ew
