#include "shell/page_requests/navigation_guard.h"

#include <glib.h>

#include <memory>

#include "desktop_open/scheme_policy.h"
#include "platform/gobject_ptr.h"
#include "platform/text.h"
#include "platform/url_text.h"
#include "schemes.h"

namespace ew {
namespace {

static_assert(kLauncherReconnectUrl.starts_with(kAssetOrigin));
static_assert(kLauncherLoggedOutUrl.starts_with(kAssetOrigin));
static_assert(kLauncherAutoUpdateUrl.starts_with(kAssetOrigin));
static_assert(kLauncherForcedUpdateUrl.starts_with(kAssetOrigin));

// Links of this scheme are never followed inside the window.
constexpr std::string_view kBlockedScheme = "emberwick";
// Local files never replace the page: neither a link nor a file dropped outside
// the page's own drop zones, which the engine would otherwise open.
constexpr std::string_view kLocalFileScheme = "file";

NavigationDecision cancel() { return {false, NavigationDecision::Action::None, {}}; }
NavigationDecision show_launcher(std::string_view url) {
  return {false, NavigationDecision::Action::ShowLauncher, std::string(url)};
}
NavigationDecision open_external(std::string url) {
  return {false, NavigationDecision::Action::OpenExternal, std::move(url)};
}

std::string form_decode(std::string_view text) {
  std::string plus_as_space(text);
  for (char& c : plus_as_space)
    if (c == '+') c = ' ';
  return to_valid_utf8(percent_decode(plus_as_space));
}

}  // namespace

std::optional<std::string> first_form_value(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string_view raw_name = piece.substr(0, eq);
      std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      if (form_decode(raw_name) == name) return form_decode(raw_value);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

NavigationDecision decide_navigation(const NavigationRequest& r) {
  const std::string_view query = r.query ? std::string_view(*r.query) : std::string_view();

  if (r.scheme == kBlockedScheme || r.scheme == kLocalFileScheme) return cancel();

  if (r.path == kLauncherPath)
    return show_launcher(query.find("logged_out=1") != std::string_view::npos ? kLauncherLoggedOutUrl
                                                                             : kLauncherReconnectUrl);

  if (r.path == kAutoUpdatePath)
    return show_launcher(query.find("force=1") != std::string_view::npos ? kLauncherForcedUpdateUrl
                                                                        : kLauncherAutoUpdateUrl);

  if (r.path == kOpenExternalPath) {
    auto value = first_form_value(query, "url");
    if (!value) return cancel();
    std::string_view target = trim_unicode_whitespace(*value);
    if (is_web_address(target)) return open_external(std::string(target));
    return cancel();
  }

  if (is_web_scheme(r.scheme) && (r.path == "/downloads" || r.path.starts_with("/downloads/")))
    return open_external(r.url);

  return {true, NavigationDecision::Action::None, {}};
}

std::expected<NavigationRequest, std::string> parse_navigation_request(std::string_view url) {
  const std::string text(url);
  GError* raw_error = nullptr;
  // Relaxed, because the web view hands over URLs that may carry a literal "%"
  // without two hex digits after it, which the strict parser rejects.
  GUriPtr uri(
      g_uri_parse(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED), &raw_error));
  GErrorPtr error(raw_error);
  if (!uri) return std::unexpected(std::string(error ? error->message : "invalid URL"));

  NavigationRequest r;
  GCharPtr scheme(g_ascii_strdown(g_uri_get_scheme(uri.get()), -1));
  r.scheme = scheme.get();

  // Path and query are cut from the text itself: the parser decodes escapes of
  // unreserved characters ("%5F" becomes "_"), and the reserved paths and the
  // query tests must see exactly what was written. The web view's URL text is
  // already in normal form.
  std::string_view rest = url.substr(0, url.find('#'));
  if (std::size_t colon = rest.find(':'); colon != std::string_view::npos) rest.remove_prefix(colon + 1);
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    r.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    std::size_t slash = rest.find('/', 2);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  r.path = std::string(rest);
  r.url = text;
  return r;
}

}  // namespace ew
