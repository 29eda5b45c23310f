// The navigation table: URL text in, allow or cancel plus an action out.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "shell/page_requests/navigation_guard.h"

namespace {

bool is_launcher_url(std::string_view t) {
  return t == ew::kLauncherReconnectUrl || t == ew::kLauncherLoggedOutUrl || t == ew::kLauncherAutoUpdateUrl ||
         t == ew::kLauncherForcedUpdateUrl;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  auto parsed = ew::parse_navigation_request(url);
  if (!parsed) return 0;
  const ew::NavigationRequest& r = *parsed;
  EW_FUZZ_CHECK(r.url == url, r.url);
  if (r.query) EW_FUZZ_CHECK(url.find(*r.query) != std::string_view::npos, *r.query);
  EW_FUZZ_CHECK(url.find(r.path) != std::string_view::npos, r.path);
  for (char c : r.scheme) EW_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), r.scheme);

  const auto d = ew::decide_navigation(r);
  const std::string_view query = r.query ? std::string_view(*r.query) : std::string_view();
  using A = ew::NavigationDecision::Action;

  // The rows in order, from the table itself.
  if (r.scheme == "emberwick" || r.scheme == "file") {
    EW_FUZZ_CHECK(!d.allow && d.action == A::None, url);
  } else if (r.path == "/__kerno_launcher") {
    EW_FUZZ_CHECK(!d.allow && d.action == A::ShowLauncher, url);
    EW_FUZZ_CHECK(d.target == (query.find("logged_out=1") != std::string_view::npos ? ew::kLauncherLoggedOutUrl
                                                                                   : ew::kLauncherReconnectUrl),
                  d.target);
  } else if (r.path == "/__app_auto_update") {
    EW_FUZZ_CHECK(!d.allow && d.action == A::ShowLauncher, url);
    EW_FUZZ_CHECK(d.target == (query.find("force=1") != std::string_view::npos ? ew::kLauncherForcedUpdateUrl
                                                                              : ew::kLauncherAutoUpdateUrl),
                  d.target);
  } else if (r.path == "/__app_open_external") {
    EW_FUZZ_CHECK(!d.allow, url);
    if (d.action == A::OpenExternal) {
      EW_FUZZ_CHECK(d.target.starts_with("http://") || d.target.starts_with("https://"), d.target);
      EW_FUZZ_CHECK(!is_ascii_space(d.target.back()), d.target);
      EW_FUZZ_CHECK(ew::fuzz::is_valid_utf8(d.target), d.target);
      auto value = ew::first_form_value(query, "url");
      EW_FUZZ_CHECK(value && value->find(d.target) != std::string::npos, d.target);
    } else {
      EW_FUZZ_CHECK(d.action == A::None, url);
    }
  } else if ((r.scheme == "http" || r.scheme == "https") &&
             (r.path == "/downloads" || r.path.starts_with("/downloads/"))) {
    EW_FUZZ_CHECK(!d.allow && d.action == A::OpenExternal && d.target == url, url);
  } else {
    EW_FUZZ_CHECK(d.allow && d.action == A::None, url);
  }
  if (d.action == A::ShowLauncher) EW_FUZZ_CHECK(is_launcher_url(d.target), d.target);
  return 0;
}
