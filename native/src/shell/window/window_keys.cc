#include "shell/window/window_keys.h"

namespace ew {
namespace {

bool is_letter(unsigned keyval, char lower) {
  return keyval == static_cast<unsigned>(lower) || keyval == static_cast<unsigned>(lower - 'a' + 'A');
}

}  // namespace

WindowAction window_key_action(const KeyPress& key, PageKind page, bool page_took_it) {
  if (page_took_it || key.alt || key.super) return WindowAction::None;
  WindowAction action = WindowAction::None;
  if (key.ctrl) {
    if (is_letter(key.keyval, 'r')) {
      action = key.shift ? WindowAction::ReloadBypassingCache : WindowAction::Reload;
    } else if (key.shift) {
      return WindowAction::None;
    } else if (is_letter(key.keyval, 'f')) {
      action = WindowAction::OpenFind;
    } else if (is_letter(key.keyval, 'w') || is_letter(key.keyval, 'q')) {
      action = WindowAction::Close;
    } else if (is_letter(key.keyval, 'p')) {
      action = WindowAction::Print;
    }
  } else if (key.keyval == kKeyF5) {
    action = key.shift ? WindowAction::ReloadBypassingCache : WindowAction::Reload;
  } else if (key.keyval == kKeyF3) {
    action = key.shift ? WindowAction::FindPrevious : WindowAction::FindNext;
  } else if (key.keyval == kKeyF11 && !key.shift) {
    action = WindowAction::ToggleFullscreen;
  }
  // The launcher is the client's own screen: reloading it would drop a sign-in
  // or an update under way, as its context menu has no Reload either.
  if (page == PageKind::Launcher &&
      (action == WindowAction::Reload || action == WindowAction::ReloadBypassingCache)) {
    return WindowAction::None;
  }
  return action;
}

WindowAction find_entry_key_action(const KeyPress& key, PageKind page) {
  if ((key.keyval == kKeyReturn || key.keyval == kKeyPadEnter) && !key.ctrl && !key.alt && !key.super) {
    return key.shift ? WindowAction::FindPrevious : WindowAction::FindNext;
  }
  return window_key_action(key, page, false);
}

}  // namespace ew
