#pragma once
#include <string>
#include <string_view>

namespace ew {

// The script world the link-click script runs in. A page cannot run code there,
// so a message on the world's handler comes from the script and no one else.
inline constexpr std::string_view kLinkClickWorld = "emberwick-links";
// Its message handler, registered in that world only.
inline constexpr std::string_view kLinkClickHandler = "ewlink";

// The browser launcher's link-click script: links meant for a new window go to
// the system browser instead. It posts {url, page} for a click the user made;
// one a script made is cancelled and goes nowhere.
std::string link_click_script();

}  // namespace ew
