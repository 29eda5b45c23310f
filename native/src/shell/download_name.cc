#include "shell/download_name.h"

#include <string>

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

}  // namespace ew
