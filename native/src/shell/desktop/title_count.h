#pragma once
// The unread count a chat page shows at the start of its title, "(3) Chat" or
// "[3] Chat", for the desktop's launcher entry. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ew {

// The count at the start of `title`: an opening "(" or "[", one to nine digits
// (an optional "+" after them, as in "(99+)"), the matching closing bracket,
// then white space or the end. Anything else is no count.
std::optional<std::int64_t> title_count(std::string_view title);

// What the launcher entry should show: a count, or none (count-visible false).
struct LauncherBadge {
  std::int64_t count = 0;
  bool visible = false;
  bool operator==(const LauncherBadge&) const = default;
};

// Only official pages speak for the window; a zero count shows nothing.
LauncherBadge launcher_badge(std::string_view title, bool official_page);

// The launcher-entry's application address for the desktop file the client installs.
inline constexpr std::string_view kLauncherEntryApp = "application://emberwick.desktop";

}  // namespace ew
