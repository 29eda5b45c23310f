#pragma once
// The navigation guard: which navigations of the main web view go ahead, and
// which reserved addresses of the remote pages turn into native actions. Pure;
// the glue carries out the action off the policy callback.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// The reserved paths of the remote pages.
inline constexpr std::string_view kLauncherPath = "/__kerno_launcher";
inline constexpr std::string_view kAutoUpdatePath = "/__app_auto_update";
inline constexpr std::string_view kOpenExternalPath = "/__app_open_external";

// Launcher URLs the guard sends the web view back to. Fixed texts only.
inline constexpr std::string_view kLauncherReconnectUrl = "ember://localhost/index.html?reconnect=1";
inline constexpr std::string_view kLauncherLoggedOutUrl = "ember://localhost/index.html?logged_out=1";
inline constexpr std::string_view kLauncherAutoUpdateUrl = "ember://localhost/index.html?auto_update=1";
inline constexpr std::string_view kLauncherForcedUpdateUrl = "ember://localhost/index.html?auto_update=1&force=1";

NavigationDecision decide_navigation(const NavigationRequest& request);

// The value of the first parameter named `name` of a form-encoded query, decoded.
std::optional<std::string> first_form_value(std::string_view query, std::string_view name);

// Splits the web view's URL text (already in normal form) into what the guard
// looks at; the URL parser's error text if it is not a URL.
std::expected<NavigationRequest, std::string> parse_navigation_request(std::string_view url);

}  // namespace ew
