/*
 * Parses a bracketed count from the title's start in one pass, then turns it into a badge for
 * official pages only.
 */
#include "shell/desktop/title_count.h"

namespace ew {

std::optional<std::int64_t> title_count(std::string_view title) {
  if (title.size() < 3) return std::nullopt;
  const char open = title[0];
  const char close = open == '(' ? ')' : open == '[' ? ']' : '\0';
  if (close == '\0') return std::nullopt;
  std::size_t i = 1;
  std::int64_t count = 0;
  while (i < title.size() && title[i] >= '0' && title[i] <= '9') {
    // At index 10 nine digits are already read, so a tenth is refused and the count stays within
    // 999999999.
    if (i > 9) return std::nullopt;
    count = count * 10 + (title[i] - '0');
    ++i;
  }
  if (i == 1) return std::nullopt;
  if (i < title.size() && title[i] == '+') ++i;
  if (i >= title.size() || title[i] != close) return std::nullopt;
  ++i;
  // "(3) Chat" passes, while "(3)D" is ordinary text.
  if (i < title.size() && title[i] != ' ' && title[i] != '\t') return std::nullopt;
  return count;
}

LauncherBadge launcher_badge(std::string_view title, bool official_page) {
  if (!official_page) return {};
  const auto count = title_count(title);
  if (!count || *count == 0) return {};
  return {*count, true};
}

}  // namespace ew
