#pragma once
#include <expected>
#include <string>

#include "app_config.h"

namespace ew {

inline constexpr const char* kMissingMainWindow = "missing main window config";
inline constexpr const char* kSetupFailedLead = "Failed to setup app: ";
inline constexpr const char* kSetupHookLead = "error encountered during setup hook: ";

// The window entry the setup step creates: the first of the configuration.
std::expected<WindowEntry, std::string> main_window_entry(const AppConfig& config);

// The toolkit style rule that paints the window in `color` until the page does.
// Written the same in every locale: a decimal comma would void the rule.
std::string window_background_css(const Rgba& color);

}  // namespace ew
