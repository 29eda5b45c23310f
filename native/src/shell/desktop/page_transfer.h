#pragma once
// What the client hands a page on the user's own paste or drop where the engine
// hands it nothing: the clipboard's image, the dropped files. Pure; the glue reads
// the clipboard and the files and the page-side script builds the File objects.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_requests/history_keys.h"

namespace ew {

inline constexpr unsigned kKeyInsert = 0xff63;
inline constexpr unsigned kKeyPadInsert = 0xff9e;

// The paste keys: Ctrl+V (with Shift too, as some desktops paste plain text so) and Shift+Insert.
bool is_paste_key(const KeyPress& key);

// Bytes handed to a page for one paste or one drop, all files together: past it a
// file is left out (a drop keeps the files that fit, in order).
inline constexpr std::uint64_t kTransferBytesLimit = 32ull * 1024 * 1024;
// Files handed over for one drop at most.
inline constexpr std::size_t kDropFilesLimit = 32;
// A page's paste or drop event counts as the user's only this soon after their
// paste key, their context menu or their drop on the window.
inline constexpr std::chrono::milliseconds kGestureWindow{2000};

// The clipboard target to read as an image, by preference, among those offered.
std::optional<std::string> paste_image_target(std::span<const std::string> targets);

// The name a pasted image gets: "image.png", "image.jpg", ... ("image" for another type).
std::string pasted_file_name(std::string_view mime_type);

struct FileSeen {
  std::string name;
  std::uint64_t size = 0;
  bool regular = false;  // a plain file, or a link to one: no folder, device or pipe
};

// Which of the dropped files are handed over, by index: plain files, in order,
// while the count and the bytes stay within the limits.
std::vector<std::size_t> files_to_hand_over(std::span<const FileSeen> files);

// Whether a page's event at `now` follows the user's gesture at `gesture`.
bool follows_gesture(std::optional<std::chrono::steady_clock::time_point> gesture,
                     std::chrono::steady_clock::time_point now);

}  // namespace ew
