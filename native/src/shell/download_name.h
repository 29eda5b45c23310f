#pragma once
#include <filesystem>
#include <functional>
#include <string_view>

namespace ew {

// Reduces a server-suggested name to a plain file name: no directory parts,
// no "." or "..", no leading dots, no control characters.
std::string safe_download_name(std::string_view suggested);

// The download destination inside `dir`: the safe name, or "name (2).ext",
// "name (3).ext"… when the name is taken, so nothing is overwritten.
std::filesystem::path choose_download_path(const std::filesystem::path& dir, std::string_view suggested,
                                           const std::function<bool(const std::filesystem::path&)>& exists);

}  // namespace ew
