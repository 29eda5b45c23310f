/*
 * Maps key and mouse presses to a history direction, then picks from the shown page and the item
 * ahead whether to do nothing, step, or load the launcher afresh.
 */
#include "shell/page_requests/history_keys.h"

#include "shell/page_requests/navigation_guard.h"
#include "shell/page_requests/official_origins.h"

namespace ew {

std::optional<HistoryDirection> history_key(const KeyPress& key) {
  if (key.keyval == kKeyBack) return HistoryDirection::Back;
  if (key.keyval == kKeyForward) return HistoryDirection::Forward;
  // Alt must be the sole modifier for the arrows: Ctrl+Alt+Left gives nothing, while the dedicated
  // keys above count whatever is held.
  if (!key.alt || key.ctrl || key.shift || key.super) return std::nullopt;
  if (key.keyval == kKeyLeft || key.keyval == kKeyPadLeft) return HistoryDirection::Back;
  if (key.keyval == kKeyRight || key.keyval == kKeyPadRight) return HistoryDirection::Forward;
  return std::nullopt;
}

std::optional<HistoryDirection> history_button(unsigned button) {
  if (button == 8) return HistoryDirection::Back;
  if (button == 9) return HistoryDirection::Forward;
  return std::nullopt;
}

HistoryStep plan_history_step(HistoryDirection direction, std::optional<std::string_view> item_url,
                              std::string_view current_url) {
  const HistoryStep launcher{HistoryStep::Kind::LoadLauncher, std::string(kLauncherReconnectUrl)};
  // Tested first, so that neither an existing item nor Back without one leads off the launcher.
  if (is_launcher_page(current_url)) return {HistoryStep::Kind::None, {}};
  if (!item_url) return direction == HistoryDirection::Back ? launcher : HistoryStep{HistoryStep::Kind::None, {}};
  if (is_launcher_page(*item_url)) return launcher;
  return {HistoryStep::Kind::Go, {}};
}

}  // namespace ew
