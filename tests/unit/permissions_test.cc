#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <string>

namespace ew {
namespace {

TEST(ClassifyOrigin, OnlyTheAssetOriginIsLocal) {
  struct Case {
    const char* url;
    OriginClass expected;
  };
  const Case cases[] = {
      {"ember://localhost/index.html", OriginClass::Local},
      {"ember://localhost/index.html?reconnect=1#x", OriginClass::Local},
      {"ember://localhost", OriginClass::Local},
      {"http://ember.localhost/index.html", OriginClass::Local},
      {"https://ember.localhost/index.html", OriginClass::Local},
      {"https://ember.localhost:443/", OriginClass::Local},
      {"EMBER://LocalHost/index.html", OriginClass::Local},
      // Look-alikes and other origins.
      {"ember://localhost.evil/index.html", OriginClass::Remote},
      {"https://ember.localhost.evil.com/", OriginClass::Remote},
      {"https://evil.com/ember.localhost", OriginClass::Remote},
      {"https://evil.example/?next=ember://localhost/", OriginClass::Remote},
      {"ember://localhost:8080/index.html", OriginClass::Remote},
      {"https://ember.localhost:8443/", OriginClass::Remote},
      {"ember://evil.example/index.html", OriginClass::Remote},
      {"ember:localhost/index.html", OriginClass::Remote},
      {"ipc://localhost/", OriginClass::Remote},
      {"http://localhost/", OriginClass::Remote},
      {"https://gateway.emberwick.example/app", OriginClass::Remote},
      {"about:blank", OriginClass::Remote},
      {"", OriginClass::Remote},
      {"not a url", OriginClass::Remote},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_origin(c.url), c.expected) << c.url;
}

TEST(Admit, LauncherPageMayCallItsCommandsAndRemotePagesNothing) {
  constexpr auto L = OriginClass::Local;
  constexpr auto R = OriginClass::Remote;
  struct Case {
    const char* command;
    OriginClass origin;
    const char* window;
    bool admitted;
  };
  const Case cases[] = {
      // The client's own commands: local callers only, whatever the window.
      {"get_auto_update_capability", L, "main", true},
      {"open_system_browser", L, "main", true},
      {"perform_desktop_update", L, "main", true},
      {"perform_desktop_update", L, "other", true},
      {"get_auto_update_capability", R, "main", false},
      {"open_system_browser", R, "main", false},
      {"perform_desktop_update", R, "main", false},
      // Granted shell operations: local callers in the main window.
      {"event|listen", L, "main", true},
      {"event|unlisten", L, "main", true},
      {"opener|open_url", L, "main", true},
      {"event|listen", L, "other", false},
      {"event|listen", R, "main", false},
      {"opener|open_url", R, "main", false},
      // Never granted.
      {"updater|check", L, "main", false},
      {"updater|download_and_install", L, "main", false},
      {"opener|open_path", L, "main", false},
      {"window|close", L, "main", false},
      {"updater|check", R, "main", false},
      // Ungrouped names are the client's own: admitted, then "not found" in dispatch.
      {"Get_Auto_Update_Capability", L, "main", true},
      {"Get_Auto_Update_Capability", R, "main", false},
      // Grouped names must match exactly.
      {"event|listen ", L, "main", false},
      {"Event|listen", L, "main", false},
      {"listen", L, "main", true},
  };
  for (const auto& c : cases) {
    auto r = admit(c.command, c.origin, c.window);
    SCOPED_TRACE(std::string(c.command) + " / " + (c.origin == L ? "local" : "remote") + " / " + c.window);
    ASSERT_EQ(r.has_value(), c.admitted);
    if (!r) {
      EXPECT_EQ(r.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
}

}  // namespace
}  // namespace ew
