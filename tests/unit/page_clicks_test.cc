#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/page_requests/context_menu.h"
#include "shell/page_requests/new_window.h"
#include "shell/page_requests/official_origins.h"

namespace ew {
namespace {

const std::vector<std::string> kOfficial = {"http://127.0.0.1:27801", "http://127.0.0.1:27802"};
constexpr const char* kChat = "http://127.0.0.1:27801/?app_client=1&app_ver=1.1.3";
constexpr const char* kLauncher = "ember://localhost/index.html?reconnect=1";

TEST(PostedLink, OpensOnceForTheLauncherAndTheOfficialPagesOnly) {
  struct Case {
    const char* committed;
    const char* script_page;
    const char* url;
    bool opens;
  } cases[] = {
      {kChat, kChat, "https://chat.example/a?b=1#c", true},
      {kChat, "http://127.0.0.1:27801/channels/2", "mailto:an@example.org", true},
      {kChat, kChat, "tel:+84123456789", true},
      {kLauncher, "ember://localhost/index.html", "https://gateway.example/help", true},
      // Outside the opener's scope.
      {kChat, kChat, "javascript:alert(1)", false},
      {kChat, kChat, "file:///etc/passwd", false},
      {kChat, kChat, "HTTPS://chat.example/", false},
      {kChat, kChat, "", false},
      // Pages of any other origin open nothing, the same server under another name included.
      {"http://localhost:27801/", "http://localhost:27801/", "https://chat.example/", false},
      {"https://evil.example/", "https://evil.example/", "https://chat.example/", false},
      // The click belonged to a page the window no longer shows, or not yet.
      {"https://evil.example/", kChat, "https://chat.example/", false},
      {kChat, "https://evil.example/", "https://chat.example/", false},
      {"http://127.0.0.1:27802/", kChat, "https://chat.example/", false},
      {kLauncher, kChat, "https://chat.example/", false},
      {kChat, kLauncher, "https://chat.example/", false},
      {"", kChat, "https://chat.example/", false},
  };
  for (const auto& c : cases) {
    auto opened = decide_posted_link(c.committed, c.script_page, c.url, kOfficial);
    EXPECT_EQ(opened, c.opens ? std::optional<std::string>(c.url) : std::nullopt)
        << c.committed << " / " << c.script_page << " / " << c.url;
  }
}

// The plan written one entry a line: "#3" keeps the engine's item 3, our own items by label.
std::vector<std::string> shown(PageKind page, const std::vector<MenuItemIn>& items, MenuViewState view = {}) {
  std::vector<std::string> out;
  for (const auto& item : plan_context_menu(page, items, view)) {
    if (item.use == MenuItemOut::Use::Keep) {
      out.push_back("#" + std::to_string(item.index));
    } else if (item.use == MenuItemOut::Use::OpenInBrowser) {
      out.push_back(item.label + " " + item.address);
    } else {
      out.push_back(item.label);
    }
  }
  return out;
}

using K = MenuItemKind;
using T = MenuTarget;

// What the engine offers on a link, then on an image inside it.
std::vector<MenuItemIn> link_menu(const std::string& link, const std::string& image = {}) {
  std::vector<MenuItemIn> items = {
      {K::OpenHere, T::Link, link}, {K::NewWindow, T::Link, link}, {K::Download, T::Link, link}, {K::Edit}};
  if (!image.empty()) {
    items.push_back({K::Separator});
    items.push_back({K::NewWindow, T::Image, image});
    items.push_back({K::Download, T::Image, image});
    items.push_back({K::Edit});
  }
  return items;
}

TEST(ContextMenu, NewWindowItemsOpenTheSystemBrowserOnTheClientsOwnPagesOnly) {
  const std::string link = "https://chat.example/a";
  const std::string browser = "Mở liên kết trong trình duyệt " + link;
  struct Case {
    PageKind page;
    std::vector<MenuItemIn> items;
    std::vector<std::string> expected;
  } cases[] = {
      {PageKind::Official, link_menu(link), {"#0", browser, "#2", "#3"}},
      // The launcher's links are the browser's; its window is the launcher's own.
      {PageKind::Launcher, link_menu(link), {browser, "#2", "#3"}},
      // Other sites get no new window of any kind, and no browser either.
      {PageKind::Other, link_menu(link), {"#0", "#2", "#3"}},
      // A mailto link cannot be followed or fetched here, only handed to the desktop.
      {PageKind::Official, link_menu("mailto:an@example.org"),
       {"Mở liên kết trong trình duyệt mailto:an@example.org", "#3"}},
      {PageKind::Other, link_menu("mailto:an@example.org"), {"#3"}},
      {PageKind::Official, link_menu("javascript:void(0)"), {"#3"}},
      {PageKind::Official, link_menu(link, "https://cdn.example/p.png"),
       {"#0", browser, "#2", "#3", "#4", "Mở ảnh trong trình duyệt https://cdn.example/p.png", "#6", "#7"}},
      // An image the page made itself has no address the browser could open; it can still be saved.
      {PageKind::Official, link_menu(link, "blob:http://127.0.0.1:27801/5f1c"),
       {"#0", browser, "#2", "#3", "#4", "#6", "#7"}},
      {PageKind::Official,
       {{K::NewWindow, T::Video, "https://cdn.example/v.mp4"}, {K::Download, T::Video, "https://cdn.example/v.mp4"},
        {K::Separator}, {K::Media}, {K::Media},
        {K::NewWindow, T::Audio, "https://cdn.example/a.ogg"}},
       {"Mở video trong trình duyệt https://cdn.example/v.mp4", "#1", "#2", "#3", "#4",
        "Mở âm thanh trong trình duyệt https://cdn.example/a.ogg"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.page, c.items), c.expected) << static_cast<int>(c.page) << " " << c.items.front().address;
  }
}

TEST(ContextMenu, PageItemsFollowTheWindowsOwnHistoryAndTheLauncherKeepsNone) {
  const std::vector<MenuItemIn> page = {{K::Back}, {K::Forward}, {K::Stop}, {K::Reload}};
  struct Case {
    PageKind kind;
    MenuViewState view;
    std::vector<std::string> expected;
  } cases[] = {
      {PageKind::Official, {true, false, false}, {"Quay lại", "#3"}},
      {PageKind::Other, {true, true, true}, {"Quay lại", "Tiến tới", "#2", "#3"}},
      {PageKind::Official, {false, false, false}, {"#3"}},
      // Nothing left on the launcher: no menu at all.
      {PageKind::Launcher, {true, true, true}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.kind, page, c.view), c.expected) << static_cast<int>(c.kind);
}

TEST(ContextMenu, UnknownItemsGoAndSeparatorsOnlyStandBetweenWhatIsLeft) {
  const std::vector<MenuItemIn> items = {
      {K::Unknown}, {K::Separator}, {K::Edit}, {K::OpenFrame}, {K::Separator}, {K::Separator},
      {K::Edit},    {K::Inspect},   {K::Separator}, {K::Unknown}, {K::Separator}};
  EXPECT_EQ(shown(PageKind::Official, items), (std::vector<std::string>{"#2", "#5", "#6", "#7"}));
  EXPECT_EQ(shown(PageKind::Official, {{K::Separator}, {K::OpenFrame}, {K::Separator}}), std::vector<std::string>{});
}

}  // namespace
}  // namespace ew
