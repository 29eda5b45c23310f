/*
 * Decides what a paste or drop may give a page, using only its arguments and constant tables. One
 * image table serves both the choice of clipboard target and the pasted file's extension, so its
 * order is the preference.
 */
#include "shell/desktop/page_transfer.h"

#include <algorithm>
#include <array>

namespace ew {
namespace {

struct ImageType {
  std::string_view mime;
  std::string_view extension;
};

// Lossless first: a screenshot is offered as PNG by every desktop.
constexpr std::array<ImageType, 6> kImageTypes{{
    {"image/png", "png"},
    {"image/webp", "webp"},
    {"image/gif", "gif"},
    {"image/jpeg", "jpg"},
    {"image/bmp", "bmp"},
    {"image/avif", "avif"},
}};

}  // namespace

bool is_paste_key(const KeyPress& key) {
  if (key.alt || key.super) return false;
  if (key.ctrl) return key.keyval == 'v' || key.keyval == 'V';
  return key.shift && (key.keyval == kKeyInsert || key.keyval == kKeyPadInsert);
}

std::optional<std::string> paste_image_target(std::span<const std::string> targets) {
  for (const auto& type : kImageTypes) {
    if (std::find(targets.begin(), targets.end(), type.mime) != targets.end()) return std::string(type.mime);
  }
  return std::nullopt;
}

std::string pasted_file_name(std::string_view mime_type) {
  for (const auto& type : kImageTypes) {
    if (type.mime == mime_type) return "image." + std::string(type.extension);
  }
  return "image";
}

std::vector<std::size_t> files_to_hand_over(std::span<const FileSeen> files) {
  std::vector<std::size_t> chosen;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < files.size() && chosen.size() < kDropFilesLimit; ++i) {
    // Subtracting cannot wrap, since `bytes` never passes the limit. With 20, 15 and 10 MiB files
    // the second exceeds the 12 MiB left and is skipped, the third fits, and the result is {0, 2}.
    if (!files[i].regular || files[i].size > kTransferBytesLimit - bytes) continue;
    bytes += files[i].size;
    chosen.push_back(i);
  }
  return chosen;
}

bool follows_gesture(std::optional<std::chrono::steady_clock::time_point> gesture,
                     std::chrono::steady_clock::time_point now) {
  // A gesture later than `now` is refused; one exactly 2000 ms old still counts.
  return gesture && *gesture <= now && now - *gesture <= kGestureWindow;
}

}  // namespace ew
