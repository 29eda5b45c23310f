#include "shell/page_requests/history_keys.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace ew {
namespace {

TEST(HistoryKeys, AltArrowsBackForwardKeysAndSideButtons) {
  struct Case {
    KeyPress key;
    std::optional<HistoryDirection> expected;
  };
  const Case cases[] = {
      {{kKeyLeft, true}, HistoryDirection::Back},
      {{kKeyRight, true}, HistoryDirection::Forward},
      {{kKeyPadLeft, true}, HistoryDirection::Back},
      {{kKeyPadRight, true}, HistoryDirection::Forward},
      {{kKeyBack}, HistoryDirection::Back},
      {{kKeyForward}, HistoryDirection::Forward},
      // Plain arrows move the caret; other chords are the page's.
      {{kKeyLeft}, std::nullopt},
      {{kKeyLeft, true, true}, std::nullopt},
      {{kKeyLeft, true, false, true}, std::nullopt},
      {{kKeyRight, true, false, false, true}, std::nullopt},
      {{'a', true}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(history_key(c.key), c.expected) << std::hex << c.key.keyval;
  EXPECT_EQ(history_button(8), HistoryDirection::Back);
  EXPECT_EQ(history_button(9), HistoryDirection::Forward);
  for (unsigned other : {1u, 2u, 3u, 4u, 5u, 10u}) EXPECT_EQ(history_button(other), std::nullopt) << other;
}

TEST(PlanHistoryStep, TheLauncherComesBackAsAFreshReconnect) {
  using enum HistoryDirection;
  using Kind = HistoryStep::Kind;
  struct Case {
    HistoryDirection direction;
    std::optional<std::string_view> item;
    const char* current;
    Kind expected;
  };
  const Case cases[] = {
      {Back, "https://gateway.example/chat", "http://127.0.0.1:27803/other", Kind::Go},
      {Forward, "http://127.0.0.1:27803/other", "https://gateway.example/chat", Kind::Go},
      // A launcher item would enter the server again, or restart an update.
      {Back, "ember://localhost/index.html", "https://gateway.example/chat", Kind::LoadLauncher},
      {Back, "ember://localhost/index.html?auto_update=1&force=1", "https://gateway.example/", Kind::LoadLauncher},
      {Forward, "ember://localhost/index.html?logged_out=1", "https://gateway.example/", Kind::LoadLauncher},
      // The launcher replaced itself with the first Gateway page: it stands behind it.
      {Back, std::nullopt, "https://gateway.example/chat", Kind::LoadLauncher},
      {Forward, std::nullopt, "https://gateway.example/chat", Kind::None},
      // The launcher keeps its own ways in; an update it runs is not walked away from.
      {Back, std::nullopt, "ember://localhost/index.html", Kind::None},
      {Back, "https://gateway.example/chat", "ember://localhost/index.html?auto_update=1&force=1", Kind::None},
      {Forward, "https://gateway.example/chat", "ember://localhost/index.html?reconnect=1", Kind::None},
  };
  for (const auto& c : cases) {
    HistoryStep step = plan_history_step(c.direction, c.item, c.current);
    EXPECT_EQ(step.kind, c.expected) << c.item.value_or("(none)") << " from " << c.current;
    if (c.expected == Kind::LoadLauncher) {
      EXPECT_EQ(step.url, "ember://localhost/index.html?reconnect=1");
    }
  }
}

}  // namespace
}  // namespace ew
