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

std::expected<void, std::string> secure_private_directory(const std::filesystem::path& dir) {
  const std::filesystem::path parent = dir.parent_path();
  const std::string name = dir.filename().string();
  if (parent.empty() || name.empty() || name == "." || name == "..") return refused(dir, "not a directory name");
  // Parents are the user's to choose (a link to another disk is fine); only the
  // directory itself is held to these rules.
  if (g_mkdir_with_parents(parent.c_str(), 0700) != 0) return refused(parent, std::strerror(errno));
  Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0) return refused(parent, std::strerror(errno));
  if (::mkdirat(parent_fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return refused(dir, std::strerror(errno));
  }
  struct stat link {};
  if (::fstatat(parent_fd.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
    return refused(dir, "is a symbolic link");
  }
  Fd fd(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return refused(dir, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refused(dir, std::strerror(errno));
  if (st.st_uid != ::geteuid()) {
    return refused(dir, "is owned by user " + std::to_string(st.st_uid) + ", not by this user");
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return refused(dir, std::strerror(errno));
  return {};
}

}  // namespace ew
