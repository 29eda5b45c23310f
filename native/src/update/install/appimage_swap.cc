#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "update/install/appimage_swap.h"
#include "update/install/archive_library.h"
#include "update/install/kept_program.h"
#include "update/install/staged_package.h"
#include "update/install/staging.h"

namespace ew::install_detail {
namespace {

// ---- the AppImage inside a gzip tar archive ----

bool has_appimage_extension(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  return name.substr(dot + 1) == "AppImage";
}

struct ArchiveFree {
  const ArchiveLibrary* lib;
  void operator()(archive* a) const { lib->read_free(a); }
};

std::string archive_message(const ArchiveLibrary& lib, archive* a) {
  const char* text = lib.error_string(a);
  return text ? text : "failed to read the update archive";
}

// Unpacks the first AppImage entry of the staged archive to `program`, with `mode`.
std::expected<void, std::string> unpack_from_archive(int package_fd, const fs::path& program, mode_t mode,
                                                     const InstallStepHook& hook) {
  auto loaded = archive_library();
  if (!loaded) return std::unexpected(loaded.error());
  const ArchiveLibrary& lib = **loaded;
  std::unique_ptr<archive, ArchiveFree> a(lib.read_new(), ArchiveFree{&lib});
  if (!a) return fail_errno(ENOMEM);
  lib.support_filter_gzip(a.get());
  lib.support_format_tar(a.get());
  if (::lseek(package_fd, 0, SEEK_SET) != 0) return fail_errno(errno);
  if (lib.open_fd(a.get(), package_fd, 256 * 1024) != ARCHIVE_OK) return fail(kNoAppImageEntry);

  archive_entry* entry = nullptr;
  for (int retries = 0;;) {
    const int rc = lib.next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF || rc == ARCHIVE_FATAL) return fail(kNoAppImageEntry);
    if (rc == ARCHIVE_RETRY) {  // an unreadable entry is skipped
      if (++retries > 1000) return fail(kNoAppImageEntry);
      continue;
    }
    const char* name = lib.entry_pathname(entry);
    // Only a plain file can become the program; a link or directory entry is passed over.
    if (!name || lib.entry_filetype(entry) != AE_IFREG || lib.entry_hardlink(entry) ||
        !has_appimage_extension(name))
      continue;

    if (int err = before(hook, InstallStep::WriteProgram, program)) return fail_errno(err);
    auto file = NewFile::create(program);
    if (!file) return fail_errno(file.error());
    std::array<std::uint8_t, 20> head{};  // a hole reads as zeros
    std::size_t head_len = 0;
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int r = lib.data_block(a.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return std::unexpected(archive_message(lib, a.get()));
      if (offset >= 0 && static_cast<std::size_t>(offset) < head.size()) {
        const std::size_t n = std::min(size, head.size() - static_cast<std::size_t>(offset));
        std::memcpy(head.data() + offset, block, n);
        head_len = std::max(head_len, static_cast<std::size_t>(offset) + n);
      }
      if (int err = file->write_at(block, size, static_cast<off_t>(offset))) return fail_errno(err);
    }
    // A sparse entry may end in a hole.
    if (lib.entry_size_is_set(entry) &&
        ::ftruncate(file->fd(), static_cast<off_t>(lib.entry_size(entry))) != 0)
      return fail_errno(errno);
    if (lib.entry_size_is_set(entry))
      head_len = static_cast<std::size_t>(std::clamp<la_int64_t>(lib.entry_size(entry), 0, head.size()));
    if (elf_for_another_processor(std::span(head).first(head_len))) return fail(kOtherProcessor);
    timespec mtime{lib.entry_mtime(entry), lib.entry_mtime_nsec(entry)};
    const bool has_mtime = lib.entry_mtime_is_set(entry);
    if (int err = file->finish(mode, has_mtime ? &mtime : nullptr, hook, program))
      return fail_errno(err);
    return {};
  }
}

// The staged ELF file is the new program already: it only takes the old one's bits.
int finish_in_place(int fd, mode_t mode, const InstallStepHook& hook, const fs::path& program) {
  if (int err = before(hook, InstallStep::SetProgramMode, program)) return err;
  if (::fchmod(fd, mode) != 0) return errno;
  if (int err = before(hook, InstallStep::SyncProgram, program)) return err;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

// A copy of the staged ELF file for a directory on another location of the file system.
std::expected<void, std::string> copy_program(int package_fd, std::uint64_t size,
                                              const fs::path& program, mode_t mode,
                                              const InstallStepHook& hook) {
  if (int err = before(hook, InstallStep::WriteProgram, program)) return fail_errno(err);
  auto file = NewFile::create(program);
  if (!file) return fail_errno(file.error());
  std::vector<char> buf(1 << 20);
  for (std::uint64_t done = 0; done < size;) {
    const ssize_t n = ::pread(package_fd, buf.data(), buf.size(), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    if (n == 0) return fail_errno(EIO);  // the staged file shrank
    if (int err = file->write_at(buf.data(), static_cast<std::size_t>(n), static_cast<off_t>(done)))
      return fail_errno(err);
    done += static_cast<std::uint64_t>(n);
  }
  if (int err = file->finish(mode, nullptr, hook, program)) return fail_errno(err);
  return {};
}

// ---- AppImage replacement ----

bool exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Puts the staged program at the executable path, keeping the old one as the backup.
// The path holds a whole program throughout: the backup is a hard link and the new
// program replaces the name in one rename, or the two are exchanged where links are
// refused. Only a file system with neither falls back to two renames, which leave the
// path empty in between. Returns 0, EXDEV when this file system is the wrong one, or
// the error text.
std::expected<int, std::string> swap_into_place(const fs::path& staged, const fs::path& exe,
                                                TempDir& dir, const InstallStepHook& hook) {
  const fs::path backup = dir.path() / kBackupName;
  int err = before(hook, InstallStep::LinkBackup, backup);
  if (!err && ::link(exe.c_str(), backup.c_str()) != 0) err = errno;
  if (err == EXDEV) return EXDEV;
  if (!err) {
    err = before(hook, InstallStep::PutInPlace, exe);
    if (!err && ::rename(staged.c_str(), exe.c_str()) != 0) err = errno;
    if (err) return fail_errno(err);  // the old program never left its path
    return 0;
  }

  err = before(hook, InstallStep::ExchangeIntoPlace, exe);
  if (!err && ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, exe.c_str(), RENAME_EXCHANGE) != 0)
    err = errno;
  if (err == EXDEV) return EXDEV;
  if (!err) {
    ::rename(staged.c_str(), backup.c_str());  // only names the old program; the swap is done
    return 0;
  }
  if (!exchange_unsupported(err)) return fail_errno(err);

  err = before(hook, InstallStep::MoveToBackup, backup);
  if (!err && ::rename(exe.c_str(), backup.c_str()) != 0) err = errno;
  if (err == EXDEV) return EXDEV;
  if (err) return fail_errno(err);
  err = before(hook, InstallStep::PutInPlace, exe);
  if (!err && ::rename(staged.c_str(), exe.c_str()) != 0) err = errno;
  if (err) {
    int restore = before(hook, InstallStep::Restore, exe);
    if (!restore && ::rename(backup.c_str(), exe.c_str()) != 0) restore = errno;
    if (restore) {
      // Only the old program stays behind, where the message says.
      ::unlink(staged.c_str());
      dir.keep();
      return fail(std::string(kRestoreFailed) + backup.string());
    }
    return fail_errno(err);
  }
  return 0;
}

// The backup becomes the kept program: same inode, so same owner, bits and bytes. It
// shares the program's file system (it was linked or renamed from there), so this is
// one rename. Should it fail, the update stands, only without a way back.
void keep_replaced_program(const fs::path& backup, const fs::path& exe, const InstallStepHook& hook) {
  const fs::path kept = kept_program_path(exe);
  struct stat dir {};
  if (::stat(exe.parent_path().c_str(), &dir) != 0) return;
  if (!may_keep_program_in(dir.st_mode)) {
    std::fprintf(stderr, "emberwick: %s %s\n", exe.parent_path().c_str(),
                 std::string(kept_program_text::kOpenDirectory).c_str());
    return;
  }
  if (before(hook, InstallStep::KeepProgram, kept)) return;
  ::rename(backup.c_str(), kept.c_str());
}

}  // namespace

std::expected<void, std::string> install_appimage(StagedPackage& package,
                                                  const InstallOptions& options) {
  const InstallStepHook& hook = options.before_step;
  const fs::path& exe = options.executable_path;
  struct stat exe_st {};
  if (::stat(exe.c_str(), &exe_st) != 0) return fail_errno(errno);
  auto head = read_head(package);
  if (!head) return std::unexpected(head.error());
  const bool gzip = is_gzip(*head);
  if (!gzip && !is_elf(*head)) return fail(kInvalidFormat);
  if (!gzip && elf_for_another_processor(*head)) return fail(kOtherProcessor);
  // One kept program at a time: an earlier one goes, unless its new program is still starting.
  if (auto cleared = clear_stale_kept_program(exe); !cleared) return cleared;

  bool staged_dir_used = false;
  for (const fs::path& location : candidate_locations(options)) {
    // The staging directory is the first choice where it can take the backup.
    std::optional<TempDir> own;
    TempDir* dir = nullptr;
    if (package.on_program_fs() && !staged_dir_used && location == package.location()) {
      staged_dir_used = true;
      dir = &package.dir();
    } else {
      if (before(hook, InstallStep::MakeTempDir, location)) continue;
      auto made = make_temp_dir(location, kAppImageDirPrefix);
      if (!made) continue;
      own.emplace(std::move(*made));
      struct stat dir_st {};
      if (::stat(own->path().c_str(), &dir_st) != 0) continue;
      // The backup is a rename or a link, so it must stay on the executable's file system.
      if (dir_st.st_dev != exe_st.st_dev) continue;
      if (int err = before(hook, InstallStep::SetTempDirMode, own->path())) return fail_errno(err);
      if (::chmod(own->path().c_str(), 0700) != 0) return fail_errno(errno);
      dir = &*own;
    }
    if (int err = before(hook, InstallStep::ReadProgramMode, exe)) return fail_errno(err);
    struct stat mode_st {};
    if (::stat(exe.c_str(), &mode_st) != 0) return fail_errno(errno);
    // The old program's bits, whatever the package says, and never writable by others:
    // anyone who could write the program could run code as its user.
    const mode_t mode = mode_st.st_mode & 0755;

    // The new program is complete on disk before the old one moves, so a crash or a
    // full disk never leaves a partial file at the executable path.
    const fs::path program = dir->path() / kStagedName;
    const bool in_place = program == package.path();
    if (gzip) {
      // The archive stays readable through its descriptor; its name goes to the program.
      if (in_place && ::unlink(package.path().c_str()) != 0) return fail_errno(errno);
      if (auto r = unpack_from_archive(package.fd(), program, mode, hook); !r) return r;
    } else if (in_place) {
      if (int err = finish_in_place(package.fd(), mode, hook, program)) return fail_errno(err);
    } else if (auto r = copy_program(package.fd(), package.size(), program, mode, hook); !r) {
      return r;
    }

    auto swapped = swap_into_place(program, exe, *dir, hook);
    if (!swapped) return std::unexpected(swapped.error());
    if (*swapped == EXDEV) continue;
    keep_replaced_program(dir->path() / kBackupName, exe, hook);
    if (!before(hook, InstallStep::SyncProgramDir, exe.parent_path())) sync_directory(exe.parent_path());
    return {};
  }
  return fail(kNotSameMount);
}

}  // namespace ew::install_detail
