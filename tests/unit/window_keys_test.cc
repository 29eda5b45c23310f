/*
 * Checks two tables of key presses against the action the window should take, one for keys pressed
 * on a page and one for keys pressed in the find entry. Each row of the page table is tried on
 * three page kinds, then again on all three with the page having taken the key, which makes six
 * checks a row. The reload keys are the rows where the launcher's answer differs from that of the
 * other pages.
 */
#include "shell/window/window_keys.h"

#include <gtest/gtest.h>


namespace ew {
namespace {

using enum WindowAction;

// The braces fill KeyPress by position: key value, Alt, Ctrl, Shift. Super comes fifth and keeps
// its default here, so a change in the order of the members would alter what the rows below press.
KeyPress ctrl(unsigned keyval, bool shift = false) { return {keyval, false, true, shift}; }
KeyPress plain(unsigned keyval, bool shift = false) { return {keyval, false, false, shift}; }

TEST(WindowKeys, KeyByPageKindAndWhetherThePageTookIt) {
  struct Case {
    KeyPress key;
    WindowAction official;  // on a Gateway page (and any other site)
    WindowAction launcher;
  };
  const Case cases[] = {
      {ctrl('r'), Reload, None},
      {ctrl('R', true), ReloadBypassingCache, None},
      {plain(kKeyF5), Reload, None},
      {plain(kKeyF5, true), ReloadBypassingCache, None},
      {ctrl('f'), OpenFind, OpenFind},
      {ctrl('F'), OpenFind, OpenFind},  // Caps Lock
      {plain(kKeyF3), FindNext, FindNext},
      {plain(kKeyF3, true), FindPrevious, FindPrevious},
      {ctrl('w'), Close, Close},
      {ctrl('q'), Close, Close},
      {plain(kKeyF11), ToggleFullscreen, ToggleFullscreen},
      {ctrl('p'), Print, Print},
      // The page's and the engine's own keys, and chords that are no window key.
      {plain('r'), None, None},
      {plain('f'), None, None},
      {ctrl('v'), None, None},
      {ctrl('a'), None, None},
      {ctrl('F', true), None, None},
      {ctrl('W', true), None, None},
      {ctrl('P', true), None, None},
      {plain(kKeyF11, true), None, None},
      {{'r', true, true}, None, None},            // Ctrl+Alt+R
      {{kKeyF5, false, false, false, true}, None, None},  // Super+F5
      {plain(kKeyReturn), None, None},
      {plain(kKeyEscape), None, None},
      {ctrl('+'), None, None},  // zoom keys stay off
      {ctrl('-'), None, None},
      {ctrl('0'), None, None},
  };
  for (const auto& c : cases) {
    // Alt and Super are left out of the trace, so a failure of the Ctrl+Alt+R row reads like one
    // of ctrl('r'), and Super+F5 like plain F5.
    SCOPED_TRACE(testing::Message() << std::hex << c.key.keyval << " ctrl " << c.key.ctrl << " shift " << c.key.shift);
    EXPECT_EQ(window_key_action(c.key, PageKind::Official, false), c.official);
    EXPECT_EQ(window_key_action(c.key, PageKind::Other, false), c.official);
    EXPECT_EQ(window_key_action(c.key, PageKind::Launcher, false), c.launcher);
    // A page that called preventDefault keeps every key.
    for (PageKind page : {PageKind::Official, PageKind::Other, PageKind::Launcher}) {
      EXPECT_EQ(window_key_action(c.key, page, true), None);
    }
  }
}

TEST(WindowKeys, TheFindEntrySteps) {
  struct Case {
    KeyPress key;
    WindowAction expected;
  };
  // Return does nothing on a page but steps the search here, and Shift turns the step backwards.
  // With Ctrl held it is no step at all.
  const Case cases[] = {
      {plain(kKeyReturn), FindNext},
      {plain(kKeyPadEnter), FindNext},
      {plain(kKeyReturn, true), FindPrevious},
      {plain(kKeyF3), FindNext},
      {plain(kKeyF3, true), FindPrevious},
      {ctrl(kKeyReturn), None},
      {ctrl('w'), Close},
      {ctrl('f'), OpenFind},
      {plain(kKeyEscape), None},
      {plain('a'), None},
  };
  for (const auto& c : cases) EXPECT_EQ(find_entry_key_action(c.key, PageKind::Official), c.expected) << c.key.keyval;
  EXPECT_EQ(find_entry_key_action(plain(kKeyF5), PageKind::Launcher), None);
}

}  // namespace
}  // namespace ew
