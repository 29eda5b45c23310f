#include "update/install/kept_program.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "update/install/staging.h"

namespace ew {

namespace fs = std::filesystem;
using install_detail::fail_errno;

bool may_keep_program_in(unsigned directory_mode) {
  return (directory_mode & S_ISVTX) != 0 || (directory_mode & (S_IWGRP | S_IWOTH)) == 0;
}

fs::path kept_program_path(const fs::path& program) {
  return program.parent_path() / ("." + program.filename().string() + ".previous");
}

std::expected<std::optional<KeptProgram>, std::string> KeptProgram::hold(const fs::path& program) {
  const fs::path kept = kept_program_path(program);
  // A second try covers a file replaced between the open and the lock.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) return std::nullopt;
      return fail_errno(errno);
    }
    KeptProgram held(fd, program);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::nullopt;
      return fail_errno(errno);
    }
    struct stat locked {}, named {};
    if (::fstat(fd, &locked) != 0) return fail_errno(errno);
    if (::lstat(kept.c_str(), &named) != 0) {
      if (errno == ENOENT) return std::nullopt;  // removed by its holder before we locked it
      return fail_errno(errno);
    }
    // Not something an update of ours left.
    if (!S_ISREG(locked.st_mode) || locked.st_uid != ::geteuid()) return std::nullopt;
    if (locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) return held;
  }
  return std::nullopt;
}

KeptProgram::KeptProgram(KeptProgram&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), program_(std::move(other.program_)) {}

KeptProgram::~KeptProgram() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> KeptProgram::remove() {
  if (::unlink(kept_program_path(program_).c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  return {};
}

std::expected<void, std::string> KeptProgram::restore() {
  const fs::path kept = kept_program_path(program_);
  struct stat dir {}, locked {}, named {};
  if (::stat(program_.parent_path().c_str(), &dir) != 0) return fail_errno(errno);
  if (!may_keep_program_in(dir.st_mode)) {
    return std::unexpected(program_.parent_path().string() + " " + std::string(kept_program_text::kOpenDirectory));
  }
  if (::fstat(fd_, &locked) != 0 || ::lstat(kept.c_str(), &named) != 0) return fail_errno(errno);
  if (locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) return fail_errno(ESTALE);
  if (::rename(kept.c_str(), program_.c_str()) != 0) return fail_errno(errno);
  install_detail::sync_directory(program_.parent_path());
  return {};
}

std::expected<void, std::string> clear_stale_kept_program(const fs::path& program) {
  auto held = KeptProgram::hold(program);
  if (!held) return std::unexpected(held.error());
  if (*held) return (*held)->remove();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(kept_program_path(program), ec)))
    return std::unexpected(std::string(kept_program_text::kStillWatched));
  return {};
}

std::expected<bool, std::string> remove_unheld_kept_program(const fs::path& program) {
  auto held = KeptProgram::hold(program);
  if (!held) return std::unexpected(held.error());
  if (!*held) return false;
  if (auto removed = (*held)->remove(); !removed) return std::unexpected(removed.error());
  return true;
}

}  // namespace ew
