#pragma once
// What the client knows of the page in its window beyond what the engine says.
// The engine names no frame when a page asks for a new window, the clipboard or a
// navigation, so a script of ours runs in every frame, in a script world of its
// own that no page can reach, and tells which frame the user last pressed a key or
// a button in, and which origins the frames have. Alongside, the loads the client
// starts itself. Pure; the glue in frame_watch.cc feeds them.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "shell/navigation_guard.h"
#include "shell/official_origins.h"

namespace ew {

struct FrameReport {
  enum class Kind { Document, Input } kind;
  bool top = false;    // the top-level document, not a frame in it
  std::string origin;  // the reporting document's origin as its location gives it
};

// The report a message of the frame script carries; nothing for anything else.
std::optional<FrameReport> read_frame_report(std::string_view json);

class PageFrames {
 public:
  // A new top-level document committed at `url`; what was known of the last one goes.
  void committed(std::string url);
  void report(const FrameReport& report);

  const std::string& top_url() const { return top_url_; }
  // A document of another origin than the top page's has loaded in one of its frames.
  bool foreign_frames() const { return foreign_frames_; }
  // The user's last key or button press in this page was in the top document or
  // in a frame of its origin; false before any.
  bool input_in_own_frames() const { return last_input_own_.value_or(false); }

 private:
  bool own_origin(const FrameReport& report) const;

  std::string top_url_;
  bool foreign_frames_ = false;
  std::optional<bool> last_input_own_;
};

// Whose request it is when a page asks, with the user's gesture, for a new window
// or for the clipboard: the top page's kind when the user's last press was in it
// or a frame of its origin, otherwise (another frame, or no press yet) Other.
PageKind gesture_page(const PageFrames& frames, std::span<const std::string> official_origins);

// Loads the client starts in its own view. Only these may bring the launcher's
// scheme into the window: a page cannot send the window there itself.
class OwnLoads {
 public:
  using Clock = std::chrono::steady_clock;
  // Long enough for a web process that first has to start; a load the engine
  // dropped is forgotten after it.
  static constexpr Clock::duration kValidFor = std::chrono::seconds(10);
  static constexpr std::size_t kKept = 8;

  void expect(std::string url, Clock::time_point now);
  // True, once per expect(), for a URL expected in the last kValidFor.
  bool take(std::string_view url, Clock::time_point now);

 private:
  std::deque<std::pair<std::string, Clock::time_point>> expected_;  // oldest first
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
};

// decide_navigation() for the main window's view, where pages must not act in
// another page's name: the reserved update and open-external paths act only for
// the launcher or an official top page, asked by that page's own origin (a
// navigation without a Referer counts as its own only while no frame of another
// origin is there); and the launcher's scheme is followed only for the client's
// own loads. Everything else is cancelled without an action.
NavigationDecision decide_page_navigation(const NavigationRequest& request, const NavigationSource& source);

}  // namespace ew
