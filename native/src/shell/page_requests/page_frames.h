#pragma once
// What the client knows of the page in its window beyond what the engine says.
// The engine names no frame when a page asks for a new window, the clipboard or a
// navigation, so a script of ours runs in every frame, in a script world of its
// own that no page can reach, and tells when the user pressed a key or a button in
// which frame, and which origins the frames have. The top document's script also
// tells when the focus moves into a frame element, which covers frames where no
// script runs. Alongside, the loads the client starts itself. Pure; the glue in
// frame_watch.cc feeds them.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/page_requests/navigation_guard.h"
#include "shell/page_requests/official_origins.h"

namespace ew {

struct FrameReport {
  // FrameFocus: the top document saw the focus move into one of its frame elements;
  // `origin` is that frame's where the top document can read it, else empty.
  enum class Kind { Document, Input, FrameFocus } kind;
  bool top = false;    // the top-level document, not a frame in it
  std::string origin;  // the reporting document's origin as its location gives it
};

using FrameClock = std::chrono::steady_clock;

// How long the engine lets a press stand for a request made later, from a timer for
// example: its transient user activation (`defaultTransientActivationDuration`).
inline constexpr FrameClock::duration kUserActivationWindow = std::chrono::seconds(5);

// The report a message of the frame script carries; nothing for anything else.
std::optional<FrameReport> read_frame_report(std::string_view json);

class PageFrames {
 public:
  // A new top-level document committed at `url`; what was known of the last one goes.
  void committed(std::string url);
  void report(const FrameReport& report, FrameClock::time_point now);

  const std::string& top_url() const { return top_url_; }
  // A document of another origin than the top page's has loaded in one of its frames.
  bool foreign_frames() const { return foreign_frames_; }
  // The user's last key or button press in this page was in the top document or
  // in a frame of its origin; false before any.
  bool input_in_own_frames() const { return last_input_own_.value_or(false); }
  // A frame of another origin, or one whose origin is not known, had a press in the
  // `window` before `now`.
  bool foreign_press_within(FrameClock::duration window, FrameClock::time_point now) const;

  // Presses remembered per origin; a page with more frame origins than this keeps
  // the newest.
  static constexpr std::size_t kPressOrigins = 32;

 private:
  bool own_origin(const FrameReport& report) const;
  void pressed(std::string origin, bool own, FrameClock::time_point now);

  struct Press {
    std::string origin;  // empty: a frame the watch cannot see into
    bool own;
    FrameClock::time_point at;
  };

  std::string top_url_;
  bool foreign_frames_ = false;
  std::optional<bool> last_input_own_;
  std::vector<Press> presses_;  // the last press of each origin
};

// Whose request it is when a page asks, with the user's activation, for a new window
// or for the clipboard at `now`. The engine lets a frame's press stand for a while,
// also for a request its timer makes after a later press elsewhere, so: Other while
// any frame of another origin (or one the watch cannot see into) had a press within
// the engine's activation window, or when the last press was not in the page's own
// frames (or there was none); otherwise the top page's kind.
PageKind gesture_page(const PageFrames& frames, FrameClock::time_point now,
                      std::span<const std::string> official_origins);

// Loads the client starts in its own view. Only these may bring the launcher's
// scheme into the window: a page cannot send the window there itself. A mark lasts
// until its navigation comes, however long the web process takes to start; the
// marks of loads started before it go with it, since a new load ends the one before.
class OwnLoads {
 public:
  static constexpr std::size_t kKept = 8;

  void expect(std::string url);
  // True, once per expect(), for a URL expected and not yet taken (nor passed by a later one).
  bool take(std::string_view url);

 private:
  std::deque<std::string> expected_;  // oldest first
};

// What is known of where a navigation comes from.
struct NavigationSource {
  PageKind top = PageKind::Other;  // the committed top-level page
  std::string top_url;
  // The Referer the engine sends with it: the asking document's address, or its
  // origin alone, when that document's referrer policy lets one go.
  std::optional<std::string> referrer;
  bool foreign_frames = false;  // a frame of another origin is in the top page
  bool own_load = false;        // the client started this load itself
  // The engine says the navigation comes of a press it is handling right now.
  bool user_gesture = false;
  // The user's last press was in the top document or a frame of its origin.
  bool last_press_own = false;
};

// decide_navigation() for the main window's view, where pages must not act in
// another page's name. The reserved update and open-external paths act only for
// the launcher or an official top page, asked by that page's own frames: by the
// Referer's origin where the engine sends one, else by the press the navigation
// comes of, else (no Referer, no gesture) only while no frame of another origin is
// there. A download link opens in the system browser on a gesture or when asked
// so by the launcher or an official page. The launcher's scheme is followed only
// for the client's own loads. Everything else is cancelled without an action.
NavigationDecision decide_page_navigation(const NavigationRequest& request, const NavigationSource& source);

}  // namespace ew
