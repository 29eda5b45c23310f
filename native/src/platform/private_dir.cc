#include "platform/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <glib.h>

#include "platform/process.h"

namespace ew {
namespace {

std::unexpected<std::string> refused(const std::filesystem::path& dir, const std::string& why) {
  return std::unexpected(dir.string() + ": " + why);
}

}  // namespace

std::expected<void, std::string> judge_private_directory(const FoundDirectory& found, unsigned user) {
  const std::string lead = found.through_link ? "is a symbolic link to " : "is ";
  if (!found.directory) return std::unexpected(lead + "something that is not a directory");
  if (found.owner != user) {
    return std::unexpected(lead + "a directory owned by user " + std::to_string(found.owner) + ", not by this user");
  }
  if (found.through_link && (found.mode & 022) != 0) {
    return std::unexpected(lead + "a directory that others can write");
  }
  return {};
}

std::expected<void, std::string> secure_private_directory(const std::filesystem::path& dir) {
  const std::filesystem::path parent = dir.parent_path();
  const std::string name = dir.filename().string();
  if (parent.empty() || name.empty() || name == "." || name == "..") return refused(dir, "not a directory name");
  // Parents are the user's to choose (a link to another disk is fine).
  if (g_mkdir_with_parents(parent.c_str(), 0700) != 0) return refused(parent, std::strerror(errno));
  Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0) return refused(parent, std::strerror(errno));
  if (::mkdirat(parent_fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return refused(dir, std::strerror(errno));
  }
  struct stat link {};
  if (::fstatat(parent_fd.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
    return refused(dir, std::strerror(errno));
  }
  FoundDirectory found;
  found.through_link = S_ISLNK(link.st_mode);
  // What is judged is what was opened: a link changed meanwhile changes nothing here.
  const int follow = found.through_link ? 0 : O_NOFOLLOW;
  Fd fd(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | follow));
  if (fd.get() < 0) {
    const std::string why = std::strerror(errno);
    return refused(dir, found.through_link ? "is a symbolic link to nothing that opens: " + why : why);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refused(dir, std::strerror(errno));
  found.directory = S_ISDIR(st.st_mode);
  found.owner = st.st_uid;
  found.mode = st.st_mode & 07777;
  if (auto judged = judge_private_directory(found, ::geteuid()); !judged) return refused(dir, judged.error());
  if (found.mode != 0700 && ::fchmod(fd.get(), 0700) != 0) return refused(dir, std::strerror(errno));
  return {};
}

}  // namespace ew
