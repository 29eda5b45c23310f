#pragma once
// What the engine's context menu keeps, replaces or drops on each kind of page,
// so that every item shown does something in this one window. Pure; the web-view
// glue sorts the engine's stock items into these kinds and builds what comes out.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_requests/official_origins.h"

namespace ew {

enum class MenuItemKind {
  Separator,
  Edit,          // copy, cut, paste, select all, spelling, input methods, emoji, text style
  Media,         // play, pause, mute, loop, controls, full screen: act on the element here
  Inspect,       // only there when developer extras are on
  OpenHere,      // "Open Link": follow the link in this window, as a plain click does
  NewWindow,     // "Open Link/Image/Video/Audio in New Window"
  OpenFrame,     // "Open Frame in New Window": the hit test names no address for it
  Download,      // "Download Linked File" and its siblings: the download rule, as for any page
  Back,
  Forward,
  Stop,
  Reload,
  Unknown,       // an engine item this table does not know: never shown
};

// What an item acts on; it names a NewWindow item's label.
enum class MenuTarget { None, Link, Image, Video, Audio };

struct MenuItemIn {
  MenuItemKind kind;
  MenuTarget target = MenuTarget::None;
  std::string address = {};  // OpenHere, NewWindow, Download: the link's, image's or media's address
};

struct MenuItemOut {
  enum class Use { Keep, OpenInBrowser, Back, Forward } use;
  std::size_t index;     // Keep: the item of the engine's menu kept
  std::string label;     // our own items
  std::string address;   // OpenInBrowser
  bool operator==(const MenuItemOut&) const = default;
};

// What the view can do now: a history step each way (as the history keys' planner
// has it), and whether a load is under way for "Stop".
struct MenuViewState {
  bool back = false;
  bool forward = false;
  bool loading = false;
};

inline constexpr std::string_view kOpenLinkInBrowser = "Mở liên kết trong trình duyệt";
inline constexpr std::string_view kOpenImageInBrowser = "Mở ảnh trong trình duyệt";
inline constexpr std::string_view kOpenVideoInBrowser = "Mở video trong trình duyệt";
inline constexpr std::string_view kOpenAudioInBrowser = "Mở âm thanh trong trình duyệt";
inline constexpr std::string_view kBackLabel = "Quay lại";
inline constexpr std::string_view kForwardLabel = "Tiến tới";

// The menu to show, in order, without separators at either end or two in a row;
// empty when nothing is left (then no menu is shown at all).
std::vector<MenuItemOut> plan_context_menu(PageKind page, std::span<const MenuItemIn> items, MenuViewState view);

}  // namespace ew
