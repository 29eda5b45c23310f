#pragma once
// The program an AppImage update replaced, kept beside the new one under a hidden name
// until the new one has started. The one process that watches that start holds a lock
// on the kept file; the lock ends with that process however it ends, so a start that
// finds the file unlocked knows that nobody will put it back.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ew {

namespace kept_program_text {
inline constexpr std::string_view kStillWatched =
    "the previous update of this program is still starting; try again once it has started";
}

namespace kept_program_text {
inline constexpr std::string_view kOpenDirectory =
    "can be written by others: the replaced program is not kept there, so a new one that does not start cannot be "
    "undone";
}

// Whether a directory with these permission bits may hold the kept program: one that
// only its owner can change, or whose sticky bit keeps others from renaming what is
// ours. Elsewhere anyone could put their own program under the kept name.
bool may_keep_program_in(unsigned directory_mode);

// ".<name>.previous" in the program's own directory.
std::filesystem::path kept_program_path(const std::filesystem::path& program);

class KeptProgram {
 public:
  // Locks the kept program of `program`: a regular file of this user's; none when
  // there is none, another process holds it or it is not ours. The error is the
  // system's text.
  static std::expected<std::optional<KeptProgram>, std::string> hold(const std::filesystem::path& program);

  KeptProgram(KeptProgram&& other) noexcept;
  KeptProgram(const KeptProgram&) = delete;
  KeptProgram& operator=(const KeptProgram&) = delete;
  KeptProgram& operator=(KeptProgram&&) = delete;
  ~KeptProgram();  // lets go of the lock

  // The new program has started: the old one goes.
  std::expected<void, std::string> remove();
  // The new program did not start: the old one takes the path back in one rename,
  // which removes the new one with it, so the path always holds a whole program. Only
  // the file that was checked and locked goes back: the name must still be it, in a
  // directory where no one else can change that.
  std::expected<void, std::string> restore();

 private:
  KeptProgram(int fd, std::filesystem::path program) : fd_(fd), program_(std::move(program)) {}
  int fd_;
  std::filesystem::path program_;
};

// Before an update keeps the program it replaces: one that an earlier update kept goes,
// unless its watcher still holds it (kStillWatched).
std::expected<void, std::string> clear_stale_kept_program(const std::filesystem::path& program);

// What every start does once it is up: removes a kept program nobody holds, left by a
// watcher that did not finish. True when one was removed.
std::expected<bool, std::string> remove_unheld_kept_program(const std::filesystem::path& program);

}  // namespace ew
