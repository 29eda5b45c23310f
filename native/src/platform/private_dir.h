#pragma once
// Directories that hold what only the user may read: pages with their addresses
// and headers, cookies, site storage.
#include <expected>
#include <filesystem>
#include <string>

namespace ew {

// Makes `dir` a directory of this user's only. A missing one is made 0700 (its
// missing parents too); an existing one is opened without following a symbolic
// link, must be a directory owned by this user, and loses any group and other
// permission. The error names the directory and what stands in the way.
std::expected<void, std::string> secure_private_directory(const std::filesystem::path& dir);

}  // namespace ew
