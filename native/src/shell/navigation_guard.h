#pragma once
// The navigation guard: which navigations of the main web view go ahead, and
// which reserved addresses of the remote pages turn into native actions. Pure;
// the glue carries out the action off the policy callback.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/official_origins.h"

namespace ew {

struct NavigationRequest {
  std::string scheme;                // lower case
  std::string path;                  // as parsed, percent-encoding kept
  std::optional<std::string> query;  // raw text after "?" and before "#"
  std::string url;                   // the whole URL text, query and fragment included
};

struct NavigationDecision {
  bool allow;
  enum class Action { None, ShowLauncher, OpenExternal } action;
  std::string target;  // ShowLauncher: the launcher URL; OpenExternal: the URL to open
};

// Launcher URLs the guard sends the web view back to. Fixed texts only.
inline constexpr std::string_view kLauncherReconnectUrl = "ember://localhost/index.html?reconnect=1";
inline constexpr std::string_view kLauncherLoggedOutUrl = "ember://localhost/index.html?logged_out=1";
inline constexpr std::string_view kLauncherAutoUpdateUrl = "ember://localhost/index.html?auto_update=1";
inline constexpr std::string_view kLauncherForcedUpdateUrl = "ember://localhost/index.html?auto_update=1&force=1";

NavigationDecision decide_navigation(const NavigationRequest& request);

// What is known of where a navigation comes from.
struct NavigationSource {
  PageKind top = PageKind::Other;  // the committed top-level page
  std::string top_url;
  // The Referer the engine sends with it: the asking document's address, or its
  // origin alone, when that document's referrer policy lets one go.
  std::optional<std::string> referrer;
  bool foreign_frames = false;  // a frame of another origin is in the top page
  bool own_load = false;        // the client started this load itself
};

// decide_navigation() for the main window's view, where pages must not act in
// another page's name: the reserved update and open-external paths act only for
// the launcher or an official top page, asked by that page's own origin (a
// navigation without a Referer counts as its own only while no frame of another
// origin is there); and the launcher's scheme is followed only for the client's
// own loads. Everything else is cancelled without an action.
NavigationDecision decide_page_navigation(const NavigationRequest& request, const NavigationSource& source);

// The value of the first parameter named `name` of a form-encoded query, decoded.
std::optional<std::string> first_form_value(std::string_view query, std::string_view name);

// Splits the web view's URL text (already in normal form) into what the guard
// looks at; the URL parser's error text if it is not a URL.
std::expected<NavigationRequest, std::string> parse_navigation_request(std::string_view url);

}  // namespace ew
