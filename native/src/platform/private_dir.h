#pragma once
// Directories that hold what only the user may read: pages with their addresses
// and headers, cookies, site storage.
#include <expected>
#include <filesystem>
#include <string>

namespace ew {

// What was found at a private directory's place: the directory itself, or, for a
// symbolic link, what the link leads to.
struct FoundDirectory {
  bool through_link = false;
  bool directory = false;
  unsigned owner = 0;
  unsigned mode = 0;  // permission bits
};

// Whether the directory found may hold the user's data (it is then made 0700): a
// directory of this user's; through a link (a dotfile manager's, a home on two
// disks), one that no one else can write either, since whoever can write it could
// put their own in its place. Otherwise what stands in the way.
std::expected<void, std::string> judge_private_directory(const FoundDirectory& found, unsigned user);

// Makes `dir` a directory of this user's only. A missing one is made 0700 (its
// missing parents too); an existing one, or what its symbolic link leads to, must
// pass judge_private_directory and loses any group and other permission. The error
// names the directory and what stands in the way.
std::expected<void, std::string> secure_private_directory(const std::filesystem::path& dir);

}  // namespace ew
