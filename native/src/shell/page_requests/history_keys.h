#pragma once
// The window's way back and forward: Alt+Left/Alt+Right, the keyboard's
// Back/Forward keys and the mouse's side buttons, as in every browser. Pure;
// the window glue feeds it key and button presses and the history item it would
// land on.
#include <optional>
#include <string>
#include <string_view>

namespace ew {

enum class HistoryDirection { Back, Forward };

// X keysym values (the same numbers GDK uses for its GDK_KEY_ names).
inline constexpr unsigned kKeyLeft = 0xff51;
inline constexpr unsigned kKeyRight = 0xff53;
inline constexpr unsigned kKeyPadLeft = 0xff96;
inline constexpr unsigned kKeyPadRight = 0xff98;
inline constexpr unsigned kKeyBack = 0x1008ff26;
inline constexpr unsigned kKeyForward = 0x1008ff27;

struct KeyPress {
  unsigned keyval;
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool super = false;
};

std::optional<HistoryDirection> history_key(const KeyPress& key);

// Mouse buttons 8 and 9 are the side buttons.
std::optional<HistoryDirection> history_button(unsigned button);

struct HistoryStep {
  enum class Kind { None, Go, LoadLauncher } kind;
  std::string url;  // LoadLauncher: the address to load
};

// `item_url` is the history item the step would land on, if there is one. The
// launcher is never shown again from history: it would enter the server again
// (or restart an update) and bounce forward, so a fresh reconnect start is loaded
// instead. It also stands behind the first page after it, which replaced it.
// On the launcher itself the keys do nothing: it has its own ways in, and an
// update it is running (a mandatory one included) must not be walked away from.
HistoryStep plan_history_step(HistoryDirection direction, std::optional<std::string_view> item_url,
                              std::string_view current_url);

}  // namespace ew
