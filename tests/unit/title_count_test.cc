#include "shell/desktop/title_count.h"

#include <gtest/gtest.h>

namespace ew {
namespace {

TEST(TitleCount, LeadingCountsOnly) {
  struct Case {
    const char* title;
    std::optional<std::int64_t> count;
  };
  const Case cases[] = {
      {"(3) Chat", 3},
      {"[3] Chat", 3},
      {"(12) Kênh chung", 12},
      {"(99+) Chat", 99},
      {"(3)", 3},
      {"(0) Chat", 0},
      {"(123456789) x", 123456789},
      {"(1234567890) x", std::nullopt},  // ten digits: not a count
      {"Chat", std::nullopt},
      {"", std::nullopt},
      {"()", std::nullopt},
      {"( 3) Chat", std::nullopt},
      {"(3] Chat", std::nullopt},
      {"[3) Chat", std::nullopt},
      {"(3)Chat", std::nullopt},
      {"(a) Chat", std::nullopt},
      {"(+3) Chat", std::nullopt},
      {" (3) Chat", std::nullopt},
      {"Chat (3)", std::nullopt},
      {"(-3) Chat", std::nullopt},
      {"{3} Chat", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(title_count(c.title), c.count) << c.title;
}

TEST(TitleCount, TheBadgeSpeaksForOfficialPagesOnly) {
  EXPECT_EQ(launcher_badge("(3) Chat", true), (LauncherBadge{3, true}));
  EXPECT_EQ(launcher_badge("[7] Chat", true), (LauncherBadge{7, true}));
  EXPECT_EQ(launcher_badge("(3) Chat", false), LauncherBadge{});
  EXPECT_EQ(launcher_badge("(0) Chat", true), LauncherBadge{});
  EXPECT_EQ(launcher_badge("Chat", true), LauncherBadge{});
}

}  // namespace
}  // namespace ew
