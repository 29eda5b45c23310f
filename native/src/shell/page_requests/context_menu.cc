#include "shell/page_requests/context_menu.h"

#include <optional>

#include "desktop_open/scheme_policy.h"

namespace ew {
namespace {

std::string_view browser_label(MenuTarget target) {
  switch (target) {
    case MenuTarget::Image:
      return kOpenImageInBrowser;
    case MenuTarget::Video:
      return kOpenVideoInBrowser;
    case MenuTarget::Audio:
      return kOpenAudioInBrowser;
    default:
      return kOpenLinkInBrowser;
  }
}

// What a download can fetch: web addresses and what the page made itself. An
// address the engine did not name is left to the engine.
bool fetchable(std::string_view address) {
  return address.empty() || is_web_address(address) || address.starts_with("blob:") || address.starts_with("data:");
}

// One item's fate: kept, replaced by one of ours, or dropped (nothing).
std::optional<MenuItemOut> decide_item(PageKind page, const MenuItemIn& item, std::size_t index,
                                       MenuViewState view) {
  const MenuItemOut keep{MenuItemOut::Use::Keep, index, {}, {}};
  switch (item.kind) {
    case MenuItemKind::Edit:
    case MenuItemKind::Media:
    case MenuItemKind::Inspect:
      return keep;
    case MenuItemKind::Download:
      // The download rule, as for any page; a mailto: or tel: link has nothing to fetch.
      if (!fetchable(item.address)) return std::nullopt;
      return keep;
    case MenuItemKind::OpenHere:
      // The launcher's links are meant for the browser; elsewhere a web link is
      // followed here as a plain click is, and nothing else can be.
      if (page == PageKind::Launcher || !is_web_address(item.address)) return std::nullopt;
      return keep;
    case MenuItemKind::NewWindow:
      // The client never opens a second window: the new-window rule's system browser,
      // for the client's own pages only.
      if (page == PageKind::Other || !in_open_scope(item.address)) return std::nullopt;
      return MenuItemOut{MenuItemOut::Use::OpenInBrowser, index, std::string(browser_label(item.target)),
                         item.address};
    case MenuItemKind::Back:
    case MenuItemKind::Forward: {
      // The engine's own items would walk onto the launcher, which the history keys never do.
      const bool back = item.kind == MenuItemKind::Back;
      if (page == PageKind::Launcher || !(back ? view.back : view.forward)) return std::nullopt;
      return MenuItemOut{back ? MenuItemOut::Use::Back : MenuItemOut::Use::Forward, index,
                         std::string(back ? kBackLabel : kForwardLabel), {}};
    }
    case MenuItemKind::Stop:
    case MenuItemKind::Reload:
      // The launcher is the client's own screen, with its own buttons; reloading it
      // would drop a sign-in under way.
      if (page == PageKind::Launcher || (item.kind == MenuItemKind::Stop && !view.loading)) return std::nullopt;
      return keep;
    case MenuItemKind::Separator:  // placed by plan_context_menu
    case MenuItemKind::OpenFrame:
    case MenuItemKind::Unknown:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<MenuItemOut> plan_context_menu(PageKind page, std::span<const MenuItemIn> items, MenuViewState view) {
  std::vector<MenuItemOut> out;
  // A separator is shown only between two groups that both kept something.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t separator = kNone;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind == MenuItemKind::Separator) {
      if (!out.empty()) separator = i;
      continue;
    }
    auto decided = decide_item(page, items[i], i, view);
    if (!decided) continue;
    if (separator != kNone) out.push_back({MenuItemOut::Use::Keep, separator, {}, {}});
    separator = kNone;
    out.push_back(std::move(*decided));
  }
  return out;
}

}  // namespace ew
