#pragma once
// The keys every browser window has (reload, find, close, full screen, print),
// decided by the page kind and by whether the page took the key itself. Pure;
// the window glue feeds it key presses and acts on the answer.
#include "shell/page_requests/history_keys.h"
#include "shell/page_requests/official_origins.h"

namespace ew {

// X keysym values (the same numbers GDK uses for its GDK_KEY_ names).
inline constexpr unsigned kKeyF3 = 0xffc0;
inline constexpr unsigned kKeyF5 = 0xffc2;
inline constexpr unsigned kKeyF11 = 0xffc8;
inline constexpr unsigned kKeyReturn = 0xff0d;
inline constexpr unsigned kKeyPadEnter = 0xff8d;
inline constexpr unsigned kKeyEscape = 0xff1b;

enum class WindowAction {
  None,
  Reload,
  ReloadBypassingCache,
  OpenFind,
  FindNext,
  FindPrevious,
  Close,
  ToggleFullscreen,
  Print,
};

// What a key pressed over the page does. A key the page took (it called
// preventDefault on the keydown) stays the page's. Letters count in either case,
// as with Caps Lock or Shift held they arrive in capitals.
WindowAction window_key_action(const KeyPress& key, PageKind page, bool page_took_it);

// What a key pressed in the find bar's entry does: Enter and F3 go to the next
// match, with Shift to the previous; the other window keys as over a page that
// did not take them. Esc is the bar's own (it closes it) and answers None here.
WindowAction find_entry_key_action(const KeyPress& key, PageKind page);

}  // namespace ew
