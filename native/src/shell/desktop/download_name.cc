/*
 * Holds the download rules that need no engine: plain file names from untidy suggestions, free
 * destination paths, notice texts and two time-limited queues. Callers pass in the clock and the
 * file check, so results depend on arguments and stored times alone. Each queue is a deque kept
 * oldest first, so times handed in must not go backwards. For notices, a refused end starts
 * holding, the due time follows from it, and taking the summary ends holding.
 */
#include "shell/desktop/download_name.h"

#include <algorithm>
#include <string>

#include "platform/gobject_ptr.h"

namespace ew {

std::string safe_download_name(std::string_view suggested) {
  // Keep only the last path component, whichever separator the server used.
  auto cut = suggested.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? suggested : suggested.substr(cut + 1);
  std::string name;
  for (char c : base) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
    // dropped as control characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    name += c;
  }
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(name.begin());
  while (!name.empty() && name.back() == ' ') name.pop_back();
  // Names such as ".." or "dir/" have nothing left by now.
  if (name.empty()) name = "download";
  return name;
}

std::filesystem::path choose_download_path(const std::filesystem::path& dir, std::string_view suggested,
                                           const std::function<bool(const std::filesystem::path&)>& exists) {
  std::filesystem::path name = safe_download_name(suggested);
  std::filesystem::path candidate = dir / name;
  // Only the last extension is split off: a taken "a.tar.gz" becomes "a.tar (2).gz".
  std::string stem = name.stem().string();
  std::string ext = name.extension().string();
  for (int n = 2; exists(candidate) && n < 10000; ++n) {
    candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
  }
  return candidate;
}

std::string download_display_name(std::string_view file_name, std::string_view suggested, std::string_view uri) {
  if (!file_name.empty()) return std::string(file_name);
  if (!suggested.empty()) return safe_download_name(suggested);
  const std::string text(uri);
  // The path stays encoded here and is unescaped once below: "/a/b%20c.pdf" ends as "b c.pdf". If
  // parsing or unescaping fails, the name becomes "download".
  GUriPtr parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  GCharPtr path(parsed ? g_uri_unescape_string(g_uri_get_path(parsed.get()), nullptr) : nullptr);
  return safe_download_name(path ? path.get() : "");
}

std::optional<DownloadNote> download_note(DownloadEnd end, std::string_view name, std::string_view reason) {
  switch (end) {
    case DownloadEnd::Finished:
      return DownloadNote{std::string(kDownloadFinishedTitle), std::string(name), true};
    case DownloadEnd::Failed: {
      std::string body(name);
      if (!reason.empty()) body += "\n" + std::string(reason);
      return DownloadNote{std::string(kDownloadFailedTitle), std::move(body), false};
    }
    case DownloadEnd::Cancelled:
      break;
  }
  return std::nullopt;
}

void DownloadGestures::pressed(DownloadClock::time_point now) {
  if (presses_.size() >= kKept) presses_.pop_front();
  presses_.push_back(now);
}

bool DownloadGestures::admit(PageKind page, DownloadClock::time_point now) {
  if (page != PageKind::Other) return true;
  while (!presses_.empty() && now - presses_.front() >= kPressStandsFor) presses_.pop_front();
  if (presses_.empty()) return false;
  // Uses up the oldest press still valid, leaving those that last longer. With presses at 0 s and
  // 4 s, a download at 10 s drops the first as expired and takes the second.
  presses_.pop_front();
  return true;
}

void DownloadNotices::forget_before(DownloadClock::time_point now) {
  while (!shown_.empty() && now - shown_.front() >= kWindow) shown_.pop_front();
}

bool DownloadNotices::ended(bool finished, DownloadClock::time_point now) {
  forget_before(now);
  // Once one is held, the rest of the burst goes into the summary too, so the
  // user hears of every file once.
  if (!holding_ && shown_.size() < kPerWindow) {
    shown_.push_back(now);
    return true;
  }
  holding_ = true;
  if (finished) ++held_files_;
  // A held failure is not counted, yet it too puts the summary off.
  last_held_ = now;
  return false;
}

std::optional<DownloadClock::time_point> DownloadNotices::summary_due() const {
  if (!holding_) return std::nullopt;
  DownloadClock::time_point due = last_held_ + kQuiet;
  // The size check keeps the index from wrapping below zero. With ends at 0, 1, 2 and 3 s, the
  // fourth is held: quiet ends at 5 s, but room comes at 10 s, so 10 s is due.
  if (shown_.size() >= kPerWindow) due = std::max(due, shown_[shown_.size() - kPerWindow] + kWindow);
  return due;
}

std::size_t DownloadNotices::take_summary(DownloadClock::time_point now) {
  const auto due = summary_due();
  if (!due || now < *due) return 0;
  forget_before(now);
  const std::size_t files = held_files_;
  holding_ = false;
  held_files_ = 0;
  // If only failures were held, no summary is shown and no place in the window is used.
  if (files > 0) shown_.push_back(now);
  return files;
}

std::string download_summary_title(std::size_t files) {
  return std::string(kDownloadFinishedTitle) + " " + std::to_string(files) + " tệp";
}

}  // namespace ew
