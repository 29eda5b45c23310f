#include "shell/page_requests/official_origins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ew {
namespace {

TEST(IsLauncherPage, OnlyTheAssetOrigin) {
  struct Case {
    const char* url;
    bool launcher;
  };
  const Case cases[] = {
      {"ember://localhost/index.html", true},
      {"ember://localhost/index.html?reconnect=1#x", true},
      {"ember://localhost", true},
      {"http://ember.localhost/index.html", true},
      {"https://ember.localhost/index.html", true},
      {"https://ember.localhost:443/", true},
      {"EMBER://LocalHost/index.html", true},
      // Look-alikes and other origins.
      {"ember://localhost.evil/index.html", false},
      {"https://ember.localhost.evil.com/", false},
      {"https://evil.com/ember.localhost", false},
      {"https://evil.example/?next=ember://localhost/", false},
      {"ember://localhost:8080/index.html", false},
      {"https://ember.localhost:8443/", false},
      {"ember://evil.example/index.html", false},
      {"ember:localhost/index.html", false},
      {"ipc://localhost/", false},
      {"http://localhost/", false},
      {"https://gateway.emberwick.example/app", false},
      {"about:blank", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_launcher_page(c.url), c.launcher) << c.url;
}

TEST(WebOrigin, SerialisesSchemeHostAndPort) {
  struct Case {
    const char* url;
    std::string origin;
  };
  const Case cases[] = {
      {"https://Gateway.Emberwick.example/chat?x=1#y", "https://gateway.emberwick.example"},
      {"https://gateway.emberwick.example:443/", "https://gateway.emberwick.example"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://127.0.0.1:27801/a", "http://127.0.0.1:27801"},
      {"https://gateway.emberwick.example:8443/", "https://gateway.emberwick.example:8443"},
      {"http://[::1]:27801/", "http://[::1]:27801"},
      // The launcher and other schemes have no web origin; nothing is asked for them.
      {"ember://localhost/index.html", ""},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(web_origin(c.url), c.origin) << c.url;
}

TEST(ClassifyPage, LauncherOfficialOrOther) {
  const std::vector<std::string> official = {"https://gateway.example", "http://127.0.0.1:27802", "https://gw.example",
                                             "https://b.example:8443", "https://gateway.emberwick.example"};
  constexpr auto L = PageKind::Launcher;
  constexpr auto O = PageKind::Official;
  constexpr auto X = PageKind::Other;
  struct Case {
    const char* url;
    PageKind expected;
  };
  const Case cases[] = {
      {"ember://localhost/index.html", L},
      {"ember://localhost/index.html?reconnect=1", L},
      {"ember://localhost/index.html?auto_update=1", L},
      {"https://ember.localhost/index.html", L},
      {"https://gateway.example/", O},
      {"https://gateway.example:443/chat?x=1#y", O},
      {"HTTPS://Gateway.Example/chat", O},
      {"http://127.0.0.1:27802/app", O},
      {"http://127.0.0.1:27802/", O},
      {"http://127.0.0.1:27802/x", O},
      {"https://gw.example/?app_client=1&app_ver=1.1.3", O},
      {"https://GW.example:443/channels/1#x", O},
      {"https://b.example:8443/x", O},
      {"https://gateway.emberwick.example/", O},
      {"https://GATEWAY.emberwick.example:443/chat", O},
      // Same host, another scheme or port, is another origin.
      {"http://gateway.example/", X},
      {"https://gateway.example:8443/", X},
      {"http://gw.example/", X},
      {"https://b.example/x", X},
      {"http://gateway.emberwick.example/", X},
      {"https://gateway.emberwick.example:8443/", X},
      // The same server by another name.
      {"http://127.0.0.1:27801/", X},
      {"http://localhost:27802/", X},
      // Look-alike hosts, official addresses in the query, user info.
      {"https://gateway.example.evil.com/", X},
      {"https://gw.example.evil.example/", X},
      {"https://gateway.emberwick.example.evil/", X},
      {"https://evil.com/?next=https://gateway.example/", X},
      {"https://evil.example/?u=https://gw.example/", X},
      {"https://evil.example/?u=https://gateway.emberwick.example", X},
      {"https://user@evil.com/", X},
      {"https://user@evil.example/", X},
      {"ember://localhostx/index.html", X},
      {"about:blank", X},
      {"file:///etc/hostname", X},
      {"", X},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_page(c.url, official), c.expected) << c.url;
}

TEST(OfficialServerOrigins, DefaultFirstThenTheFallbacks) {
  auto origins = official_server_origins();
  ASSERT_GE(origins.size(), 1u);
  // Every built-in origin counts as official for itself.
  for (const auto& origin : origins) EXPECT_EQ(classify_page(origin + "/x", origins), PageKind::Official) << origin;
}

}  // namespace
}  // namespace ew
