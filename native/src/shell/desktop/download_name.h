#pragma once
// Downloads a page starts: whether one may start, where the file goes, and what the
// desktop is told when it ends.
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/page_requests/official_origins.h"

namespace ew {

using DownloadClock = std::chrono::steady_clock;

// A page that is not the client's own may start a download only on the user's
// press, one download per press: a script cannot fill the download folder.
class DownloadGestures {
 public:
  // A download that starts on the server's answer comes a while after the click.
  static constexpr DownloadClock::duration kPressStandsFor = std::chrono::seconds(10);
  static constexpr std::size_t kKept = 8;

  // A real press (button or key) in the window's page.
  void pressed(DownloadClock::time_point now);
  // Whether a download `page` starts now may go on; takes one press for a page that needs one.
  bool admit(PageKind page, DownloadClock::time_point now);

 private:
  std::deque<DownloadClock::time_point> presses_;  // not yet used, oldest first
};

// Download notifications in a burst: at most kPerWindow in any kWindow; the ends
// past that are counted and told in one summary once the burst is over (no end
// held back for kQuiet) and the window has room for it again.
class DownloadNotices {
 public:
  static constexpr std::size_t kPerWindow = 3;
  static constexpr DownloadClock::duration kWindow = std::chrono::seconds(10);
  static constexpr DownloadClock::duration kQuiet = std::chrono::seconds(2);

  // True: tell this end now. False: it is held for the summary (a finished file is counted).
  bool ended(bool finished, DownloadClock::time_point now);
  // When the summary may be shown; nothing while none is held.
  std::optional<DownloadClock::time_point> summary_due() const;
  // At or after summary_due(): the number of finished files the summary names
  // (0: nothing to tell, or not yet due); the summary counts as a notification.
  std::size_t take_summary(DownloadClock::time_point now);

 private:
  void forget_before(DownloadClock::time_point now);

  std::deque<DownloadClock::time_point> shown_;  // within kWindow, oldest first
  bool holding_ = false;
  std::size_t held_files_ = 0;
  DownloadClock::time_point last_held_{};
};

// The summary's title: "Đã tải xong {n} tệp".
std::string download_summary_title(std::size_t files);

// Reduces a server-suggested name to a plain file name: no directory parts,
// no "." or "..", no leading dots, no control characters.
std::string safe_download_name(std::string_view suggested);

// The download destination inside `dir`: the safe name, or "name (2).ext",
// "name (3).ext"… when the name is taken, so nothing is overwritten.
std::filesystem::path choose_download_path(const std::filesystem::path& dir, std::string_view suggested,
                                           const std::function<bool(const std::filesystem::path&)>& exists);

// The name the user is told: the file's own, else the server's suggestion, else
// the last part of the address, made safe as for the destination.
std::string download_display_name(std::string_view file_name, std::string_view suggested, std::string_view uri);

enum class DownloadEnd { Finished, Failed, Cancelled };

inline constexpr std::string_view kDownloadFinishedTitle = "Đã tải xong";
inline constexpr std::string_view kDownloadFailedTitle = "Tải xuống thất bại";

struct DownloadNote {
  std::string title;
  std::string body;
  bool opens_folder = false;  // a click opens the folder that holds the file
  bool operator==(const DownloadNote&) const = default;
};

// The desktop notification for a download that ended; nothing for one the user cancelled.
std::optional<DownloadNote> download_note(DownloadEnd end, std::string_view name, std::string_view reason);

}  // namespace ew
