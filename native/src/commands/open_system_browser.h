#pragma once
// open_system_browser: opens a web address in the user's default browser.
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/command.h"

namespace ew {

namespace open_system_browser_text {
inline constexpr std::string_view kCommand = "open_system_browser";
inline constexpr std::string_view kOnlyWebUrls = "Only http:// and https:// URLs are permitted";
}  // namespace open_system_browser_text

// Resolves null once the desktop has the address, otherwise rejects with the
// argument, scheme or launcher text.
void run_open_system_browser(const nlohmann::json& args, const Responder& responder,
                             const AppHandle& app);

}  // namespace ew
