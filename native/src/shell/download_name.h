#pragma once
// Downloads a page starts: where the file goes, and what the desktop is told when it ends.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ew {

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
