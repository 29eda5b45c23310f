#include "shell/page_requests/new_window.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ew {
namespace {

TEST(DecideNewWindow, WebAddressesFromOwnPagesGoToTheBrowser) {
  struct Case {
    PageKind opener;
    const char* target;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {PageKind::Official, "https://maps.example/place?q=1#z", "https://maps.example/place?q=1#z"},
      {PageKind::Official, "http://video.example/", "http://video.example/"},
      {PageKind::Launcher, "https://gateway.example/auth/login", "https://gateway.example/auth/login"},
      {PageKind::Official, "HTTPS://Maps.Example/", "HTTPS://Maps.Example/"},
      // Other schemes never leave the window.
      {PageKind::Official, "javascript:alert(1)", std::nullopt},
      {PageKind::Official, "file:///etc/passwd", std::nullopt},
      {PageKind::Official, "mailto:a@b.example", std::nullopt},
      {PageKind::Official, "ember://localhost/index.html", std::nullopt},
      {PageKind::Official, "about:blank", std::nullopt},
      {PageKind::Official, "data:text/html,x", std::nullopt},
      {PageKind::Official, "https:///nohost", std::nullopt},
      {PageKind::Official, "", std::nullopt},
      // Pages of other origins get nothing opened at all.
      {PageKind::Other, "https://maps.example/", std::nullopt},
      {PageKind::Other, "https://gateway.example/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_new_window(c.opener, c.target), c.expected) << c.target;
}

TEST(IsNewWindowClick, OnlyALinkClickedWithTheMiddleButton) {
  EXPECT_TRUE(is_new_window_click(true, 2));
  EXPECT_FALSE(is_new_window_click(true, 1));
  EXPECT_FALSE(is_new_window_click(true, 0));  // not a mouse click at all
  EXPECT_FALSE(is_new_window_click(true, 3));
  EXPECT_FALSE(is_new_window_click(false, 2));  // a form, a reload, a script navigation
}

}  // namespace
}  // namespace ew
