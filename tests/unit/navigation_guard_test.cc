#include "shell/page_requests/navigation_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/page_requests/page_frames.h"

namespace ew {
namespace {

using Action = NavigationDecision::Action;

struct Case {
  const char* url;
  bool allow;
  Action action;
  std::string target;
};

void expect_decisions(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = parse_navigation_request(c.url);
    ASSERT_TRUE(request.has_value()) << request.error();
    NavigationDecision d = decide_navigation(*request);
    EXPECT_EQ(d.allow, c.allow);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.target, c.target);
  }
}

const std::string kReconnect = "ember://localhost/index.html?reconnect=1";
const std::string kLoggedOut = "ember://localhost/index.html?logged_out=1";
const std::string kUpdate = "ember://localhost/index.html?auto_update=1";
const std::string kForced = "ember://localhost/index.html?auto_update=1&force=1";

TEST(NavigationGuard, BlockedSchemeIsCancelledBeforeAnythingElse) {
  expect_decisions({
      {"emberwick://open", false, Action::None, ""},
      {"emberwick://host/__kerno_launcher", false, Action::None, ""},
      {"emberwick://host/__app_open_external?url=https://example.com", false, Action::None, ""},
      {"EMBERWICK://host/downloads", false, Action::None, ""},
  });
}

TEST(NavigationGuard, LocalFilesAreCancelledBeforeAnythingElse) {
  expect_decisions({
      {"file:///etc/hostname", false, Action::None, ""},
      {"FILE:///home/user/Downloads/photo.png", false, Action::None, ""},
      {"file://localhost/tmp/a%20b.txt", false, Action::None, ""},
      // Reserved paths and download pages under file: do nothing either.
      {"file:///__kerno_launcher?logged_out=1", false, Action::None, ""},
      {"file:///downloads/x", false, Action::None, ""},
      // Other schemes keep their rows.
      {"data:text/html,hi", true, Action::None, ""},
      {"filex://host/", true, Action::None, ""},
  });
}

TEST(NavigationGuard, LauncherPathReturnsToTheLauncher) {
  expect_decisions({
      {"https://gw.example/__kerno_launcher", false, Action::ShowLauncher, kReconnect},
      {"https://gw.example/__kerno_launcher?logged_out=1", false, Action::ShowLauncher, kLoggedOut},
      {"https://gw.example/__kerno_launcher?a=1&logged_out=10", false, Action::ShowLauncher, kLoggedOut},
      {"https://gw.example/__kerno_launcher?x=1#logged_out=1", false, Action::ShowLauncher, kReconnect},
      {"https://gw.example/__kerno_launcher?logged_out=0", false, Action::ShowLauncher, kReconnect},
      // Any host and scheme, the launcher's own origin included.
      {"ember://localhost/__kerno_launcher", false, Action::ShowLauncher, kReconnect},
      {"http://127.0.0.1:3000/__kerno_launcher?logged_out=1", false, Action::ShowLauncher, kLoggedOut},
      // Nothing of the requested URL is copied into the target.
      {"https://gw.example/__kerno_launcher?logged_out=1&next=https://evil.example", false, Action::ShowLauncher,
       kLoggedOut},
      // Paths compare whole and case-sensitively.
      {"https://gw.example/__kerno_launcher/", true, Action::None, ""},
      {"https://gw.example/__KERNO_LAUNCHER", true, Action::None, ""},
      {"https://gw.example/x/__kerno_launcher", true, Action::None, ""},
      // Escapes are compared as written, not decoded.
      {"https://gw.example/__kerno%5Flauncher", true, Action::None, ""},
      {"https://gw.example/__kerno_launcher?logged%5Fout=1", false, Action::ShowLauncher, kReconnect},
  });
}

TEST(NavigationGuard, AutoUpdatePathStartsTheUpdateScreen) {
  expect_decisions({
      {"https://gw.example/__app_auto_update", false, Action::ShowLauncher, kUpdate},
      {"https://gw.example/__app_auto_update?force=1", false, Action::ShowLauncher, kForced},
      {"https://gw.example/__app_auto_update?force=0", false, Action::ShowLauncher, kUpdate},
      {"https://gw.example/__app_auto_update?force=10", false, Action::ShowLauncher, kForced},
      {"https://gw.example/__app_auto_update?xforce=1", false, Action::ShowLauncher, kForced},
      {"https://gw.example/__app_auto_update#force=1", false, Action::ShowLauncher, kUpdate},
      {"https://gw.example/__App_Auto_Update?force=1", true, Action::None, ""},
  });
}

TEST(NavigationGuard, OpenExternalOpensOnlyTheFirstHttpUrlParameter) {
  expect_decisions({
      {"https://gw.example/__app_open_external?url=https%3A%2F%2Fexample.com%2Fa%3Fb%3D1", false,
       Action::OpenExternal, "https://example.com/a?b=1"},
      {"https://gw.example/__app_open_external?url=http://example.com/", false, Action::OpenExternal,
       "http://example.com/"},
      {"https://gw.example/__app_open_external?url=%20%20https%3A%2F%2Fexample.com%20%0A", false,
       Action::OpenExternal, "https://example.com"},
      {"https://gw.example/__app_open_external?url=+https://example.com/a+b+", false, Action::OpenExternal,
       "https://example.com/a b"},
      // Unicode white space (em space, ideographic space) is trimmed too.
      {"https://gw.example/__app_open_external?url=%E2%80%83https://example.com%E3%80%80", false,
       Action::OpenExternal, "https://example.com"},
      // Empty pieces are skipped, names are decoded.
      {"https://gw.example/__app_open_external?&&u%72l=https://example.com", false, Action::OpenExternal,
       "https://example.com"},
      {"https://gw.example/__app_open_external?a=1&url=https://example.com&b=2", false, Action::OpenExternal,
       "https://example.com"},
      // Bytes that are not UTF-8 become U+FFFD.
      {"https://gw.example/__app_open_external?url=https://example.com/%FF", false, Action::OpenExternal,
       "https://example.com/\xEF\xBF\xBD"},
      // Only the first parameter named url counts.
      {"https://gw.example/__app_open_external?url=javascript:alert(1)&url=https://example.com", false,
       Action::None, ""},
      {"https://gw.example/__app_open_external?url=HTTPS://EXAMPLE.COM", false, Action::None, ""},
      {"https://gw.example/__app_open_external?url=ftp://example.com", false, Action::None, ""},
      {"https://gw.example/__app_open_external?url=file:///etc/passwd", false, Action::None, ""},
      {"https://gw.example/__app_open_external?url=", false, Action::None, ""},
      {"https://gw.example/__app_open_external?url", false, Action::None, ""},
      {"https://gw.example/__app_open_external?href=https://example.com", false, Action::None, ""},
      {"https://gw.example/__app_open_external", false, Action::None, ""},
      {"https://gw.example/__app_open_external#url=https://example.com", false, Action::None, ""},
  });
}

TEST(NavigationGuard, DownloadPagesOpenInTheSystemBrowser) {
  expect_decisions({
      {"https://gw.example/downloads", false, Action::OpenExternal, "https://gw.example/downloads"},
      {"https://gw.example/downloads/", false, Action::OpenExternal, "https://gw.example/downloads/"},
      {"https://gw.example/downloads/linux?arch=x64#deb", false, Action::OpenExternal,
       "https://gw.example/downloads/linux?arch=x64#deb"},
      {"http://127.0.0.1:3000/downloads", false, Action::OpenExternal, "http://127.0.0.1:3000/downloads"},
      {"https://gw.example/downloadsx", true, Action::None, ""},
      {"https://gw.example/api/downloads/", true, Action::None, ""},
      {"https://gw.example/Downloads", true, Action::None, ""},
      {"ember://localhost/downloads", true, Action::None, ""},
  });
}

TEST(NavigationGuard, OrdinaryNavigationsAreAllowed) {
  expect_decisions({
      {"ember://localhost/index.html", true, Action::None, ""},
      {"ember://localhost/index.html?reconnect=1", true, Action::None, ""},
      {"https://gw.example/", true, Action::None, ""},
      {"https://gw.example/app/channels?x=%zz", true, Action::None, ""},
      {"about:blank", true, Action::None, ""},
  });
}

TEST(NavigationGuard, ParsesTheParts) {
  auto r = parse_navigation_request("HTTPS://gw.example/a%20b?x=%41&y#frag");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->scheme, "https");
  EXPECT_EQ(r->path, "/a%20b");
  EXPECT_EQ(r->query, "x=%41&y");
  EXPECT_EQ(r->url, "HTTPS://gw.example/a%20b?x=%41&y#frag");

  auto empty = parse_navigation_request("https://gw.example?#");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->path, "");
  EXPECT_EQ(empty->query, "");

  auto opaque = parse_navigation_request("about:blank");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->path, "blank");

  auto none = parse_navigation_request("https://gw.example/p");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->query.has_value());

  EXPECT_FALSE(parse_navigation_request("no scheme here").has_value());
}

// Where a navigation comes from, for decide_page_navigation.
struct Source {
  PageKind top;
  const char* top_url;
  const char* referrer;  // nullptr: none sent
  bool foreign_frames = false;
  bool own_load = false;
  bool user_gesture = false;
  bool last_press_own = false;
};

TEST(PageNavigation, ThePageOnlyActsInItsOwnName) {
  const std::string gw = "https://gw.example/chat";
  const std::string launcher = "ember://localhost/index.html";
  const std::string update = "https://gw.example/__app_auto_update?force=1";
  const std::string open = "https://gw.example/__app_open_external?url=https%3A%2F%2Fhelp.example%2F";
  struct Row {
    const char* name;
    std::string url;
    Source source;
    bool allow;
    Action action;
    std::string target;
  };
  const Row rows[] = {
      {"official page, its own link", update, {PageKind::Official, gw.c_str(), "https://gw.example/chat"}, false,
       Action::ShowLauncher, kForced},
      {"official page, Referer of its origin only", open, {PageKind::Official, gw.c_str(), "https://gw.example/"},
       false, Action::OpenExternal, "https://help.example/"},
      {"official page without a Referer, no other origin in it", update,
       {PageKind::Official, gw.c_str(), nullptr}, false, Action::ShowLauncher, kForced},
      {"an empty Referer is none", update, {PageKind::Official, gw.c_str(), ""}, false, Action::ShowLauncher,
       kForced},
      {"launcher page", "ember://localhost/__app_open_external?url=https%3A%2F%2Fhelp.example%2F",
       {PageKind::Launcher, launcher.c_str(), "ember://localhost/index.html?reconnect=1"}, false,
       Action::OpenExternal, "https://help.example/"},
      // A frame of another origin, or a page of one, asks in the official page's name.
      {"frame of another origin", update, {PageKind::Official, gw.c_str(), "https://ads.example/"}, false,
       Action::None, ""},
      {"frame at its own reserved path", "https://ads.example/__app_auto_update?force=1",
       {PageKind::Official, gw.c_str(), "https://ads.example/banner"}, false, Action::None, ""},
      {"frame of another port", open, {PageKind::Official, gw.c_str(), "https://gw.example:8443/"}, false,
       Action::None, ""},
      {"frame of another scheme", open, {PageKind::Official, gw.c_str(), "http://gw.example/"}, false, Action::None,
       ""},
      {"no Referer with a frame of another origin in the page", open,
       {PageKind::Official, gw.c_str(), nullptr, true}, false, Action::None, ""},
      {"page of another origin", "https://evil.example/__app_auto_update?force=1",
       {PageKind::Other, "https://evil.example/", "https://evil.example/"}, false, Action::None, ""},
      {"nothing committed yet", update, {PageKind::Other, "", nullptr}, false, Action::None, ""},
      // The other reserved rows keep acting for anyone.
      {"the way back to the launcher", "https://ads.example/__kerno_launcher?logged_out=1",
       {PageKind::Official, gw.c_str(), "https://ads.example/", true}, false, Action::ShowLauncher, kLoggedOut},
      // The page's own press decides where no Referer names the asking document.
      {"no Referer, a frame of another origin, the page's own click", update,
       {PageKind::Official, gw.c_str(), nullptr, true, false, true, true}, false, Action::ShowLauncher, kForced},
      {"no Referer, a frame of another origin, the frame's click", update,
       {PageKind::Official, gw.c_str(), nullptr, true, false, true, false}, false, Action::None, ""},
      {"a Referer of another origin outweighs the gesture", update,
       {PageKind::Official, gw.c_str(), "https://ads.example/", true, false, true, true}, false, Action::None, ""},
      // Download pages open on a gesture, or when the launcher or an official page asks.
      {"download link clicked on any page", "https://ads.example/downloads/x",
       {PageKind::Other, "https://ads.example/", "https://ads.example/", false, false, true}, false,
       Action::OpenExternal, "https://ads.example/downloads/x"},
      {"download frame made by another page", "https://gw.example/downloads/x",
       {PageKind::Other, "https://evil.example/", "https://evil.example/"}, false, Action::None, ""},
      {"download frame made by a frame of another origin", "https://gw.example/downloads/x",
       {PageKind::Official, gw.c_str(), "https://ads.example/", true}, false, Action::None, ""},
      {"download frame of a no-Referer frame", "https://gw.example/downloads/x",
       {PageKind::Official, gw.c_str(), nullptr, true}, false, Action::None, ""},
      {"official page opens its download page", "https://gw.example/downloads/",
       {PageKind::Official, gw.c_str(), "https://gw.example/chat"}, false, Action::OpenExternal,
       "https://gw.example/downloads/"},
      {"the launcher opens the download page", "https://gw.example/downloads",
       {PageKind::Launcher, launcher.c_str(), nullptr}, false, Action::OpenExternal, "https://gw.example/downloads"},
      // The launcher's scheme only for the client's own loads.
      {"the client's first page", launcher, {PageKind::Other, "", nullptr, false, true}, true, Action::None,
       ""},
      {"the guard's deferred load", kForced, {PageKind::Official, gw.c_str(), nullptr, false, true}, true,
       Action::None, ""},
      {"a page sends the window there", kForced, {PageKind::Official, gw.c_str(), "https://gw.example/chat"}, false,
       Action::None, ""},
      {"the launcher page itself", kReconnect, {PageKind::Launcher, launcher.c_str(), launcher.c_str()}, false, Action::None,
       ""},
      {"a frame of it", "ember://localhost/index.html", {PageKind::Official, gw.c_str(), "https://gw.example/"}, false,
       Action::None, ""},
      // Everything else goes ahead as before.
      {"ordinary navigation", "https://elsewhere.example/", {PageKind::Other, "https://evil.example/", nullptr},
       true, Action::None, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = parse_navigation_request(row.url);
    ASSERT_TRUE(request.has_value()) << request.error();
    NavigationSource source{row.source.top, row.source.top_url,
                            row.source.referrer ? std::optional<std::string>(row.source.referrer) : std::nullopt,
                            row.source.foreign_frames, row.source.own_load,   row.source.user_gesture,
                            row.source.last_press_own};
    NavigationDecision d = decide_page_navigation(*request, source);
    EXPECT_EQ(d.allow, row.allow);
    EXPECT_EQ(d.action, row.action);
    EXPECT_EQ(d.target, row.target);
  }
}

}  // namespace
}  // namespace ew
