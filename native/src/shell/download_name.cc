#include "shell/download_name.h"

#include <string>

#include "platform/gobject_ptr.h"

namespace ew {

std::string safe_download_name(std::string_view suggested) {
  // Keep only the last path component, whichever separator the server used.
  auto cut = suggested.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? suggested : suggested.substr(cut + 1);
  std::string name;
  for (char c : base) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    name += c;
  }
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(name.begin());
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty()) name = "download";
  return name;
}

std::filesystem::path choose_download_path(const std::filesystem::path& dir, std::string_view suggested,
                                           const std::function<bool(const std::filesystem::path&)>& exists) {
  std::filesystem::path name = safe_download_name(suggested);
  std::filesystem::path candidate = dir / name;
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

}  // namespace ew
