#pragma once
// Requests of a page for a new window. The client never opens a second window:
// the launcher and the official Gateway pages get their web addresses opened in
// the system browser, everything else is dropped. Pure.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/page_requests/official_origins.h"

namespace ew {

// The address to hand to the system browser, or nothing to drop the request.
std::optional<std::string> decide_new_window(PageKind opener, std::string_view target_url);

// A link clicked with the middle mouse button asks for a new window, as in every
// browser; the engine reports it as an ordinary navigation of the page.
inline constexpr unsigned kMiddleButton = 2;
bool is_new_window_click(bool link_clicked, unsigned mouse_button);

// A link the link-click script posted for a click the user made. `committed_page`
// is the top-level address the window shows, `script_page` the one the script saw:
// the same page kind and origin, or the click belonged to a page that is gone. The
// launcher and the official pages get the address (in the opener's scope) opened,
// once; every other page gets nothing.
std::optional<std::string> decide_posted_link(std::string_view committed_page, std::string_view script_page,
                                              std::string_view url, std::span<const std::string> official_origins);

}  // namespace ew
