#include "shell/page_requests/permissions.h"

#include <gtest/gtest.h>

#include <string>

namespace ew {
namespace {

TEST(Admit, LauncherPageMayCallItsCommandsAndOtherPagesNothing) {
  constexpr auto L = PageKind::Launcher;
  constexpr auto O = PageKind::Official;
  constexpr auto X = PageKind::Other;
  struct Case {
    const char* command;
    PageKind caller;
    const char* window;
    bool admitted;
  };
  const Case cases[] = {
      // The client's own commands: the launcher page only, whatever the window.
      {"get_auto_update_capability", L, "main", true},
      {"open_system_browser", L, "main", true},
      {"perform_desktop_update", L, "main", true},
      {"perform_desktop_update", L, "other", true},
      {"get_auto_update_capability", X, "main", false},
      {"open_system_browser", X, "main", false},
      {"perform_desktop_update", X, "main", false},
      // An official Gateway page is no caller of the bridge either.
      {"open_system_browser", O, "main", false},
      {"event|listen", O, "main", false},
      // Granted shell operations: the launcher page in the main window.
      {"event|listen", L, "main", true},
      {"event|unlisten", L, "main", true},
      {"browser|open_url", L, "main", true},
      {"event|listen", L, "other", false},
      {"event|listen", X, "main", false},
      {"browser|open_url", X, "main", false},
      // Never granted.
      {"update|check", L, "main", false},
      {"update|install", L, "main", false},
      {"browser|open_path", L, "main", false},
      {"window|close", L, "main", false},
      {"update|check", X, "main", false},
      // Ungrouped names are the client's own: admitted, then "not found" in dispatch.
      {"Get_Auto_Update_Capability", L, "main", true},
      {"Get_Auto_Update_Capability", X, "main", false},
      // Grouped names must match exactly.
      {"event|listen ", L, "main", false},
      {"Event|listen", L, "main", false},
      {"listen", L, "main", true},
  };
  for (const auto& c : cases) {
    auto r = admit(c.command, c.caller, c.window);
    SCOPED_TRACE(std::string(c.command) + " / " + std::to_string(static_cast<int>(c.caller)) + " / " + c.window);
    ASSERT_EQ(r.has_value(), c.admitted);
    if (!r) {
      EXPECT_EQ(r.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
}

}  // namespace
}  // namespace ew
