/*
 * Installs an update package: an AppImage, bare or in a gzip tar, replaces the file at the
 * executable path, while a deb or rpm is handed to its package tool with raised rights.
 * install_update picks the branch from the package kind, and the leading bytes must match before
 * anything is written. Both branches walk the same candidate directories and write into a new
 * private directory, which its TempDir removes on return. The AppImage branch stages the whole
 * program there and then swaps names, so it needs a directory on the executable's file system. The
 * package branch tries pkexec, then a password dialog feeding sudo, then plain sudo.
 */
#include "update/install.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <glib.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

// spawn passes this on, so the tools run with the client's environment.
extern char** environ;

namespace ew {
namespace fs = std::filesystem;
namespace {

// User-visible texts of the installation.
constexpr std::string_view kInvalidFormat = "invalid updater binary format";
constexpr std::string_view kNotSameMount = "temp directory is not on the same mount point as the app";
constexpr std::string_view kNoAppImageEntry = "binary for the current target not found in the archive";
constexpr std::string_view kNoTempDir = "failed to create temporary directory";
constexpr std::string_view kPackageToolFailed = "Failed to install package";
constexpr std::string_view kRestoreFailed =
    "failed to install the update and to restore the previous app, which was left at ";

// make_temp_dir appends six random characters to these prefixes.
constexpr std::string_view kAppImageDirPrefix = "emberwick-appimage-update-";
constexpr std::string_view kDebDirPrefix = "emberwick-deb-package-";
constexpr std::string_view kRpmDirPrefix = "emberwick-rpm-package-";
// Both names live in the same temporary directory. If a failed restore leaves the old program
// behind, it is under this one.
constexpr const char* kBackupName = "current_app.AppImage";
constexpr const char* kStagedName = "new_app.AppImage";
// Bounds the retries on names already taken; any other mkdir error ends the search at once.
constexpr int kTempDirAttempts = 65536;
// Keeps the password write to sudo far below a socket buffer, so it never blocks.
constexpr std::size_t kMaxPasswordBytes = 64 * 1024;

constexpr const char* kPasswordPrompt = "Enter your password to install the update:";

// A non-zero result is an errno value that takes the place of the step's own failure, and the step
// is then not run. An empty hook lets every step proceed.
int before(const InstallStepHook& hook, InstallStep step, const fs::path& path) {
  return hook ? hook(step, path) : 0;
}

std::string os_message(int err) { return std::system_category().message(err); }
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> fail_errno(int err) { return std::unexpected(os_message(err)); }

// The size is checked first, so memcmp never reads past a short package.
bool has_prefix(std::span<const std::uint8_t> data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}
// The gzip magic number followed by the deflate method byte.
bool is_gzip(std::span<const std::uint8_t> d) { return has_prefix(d, "\x1f\x8b\x08"); }
// The literal is split after \x7f because E is a hex digit and would be read as part of the
// escape.
bool is_elf(std::span<const std::uint8_t> d) { return d.size() >= 53 && has_prefix(d, "\x7f" "ELF"); }
bool is_deb(std::span<const std::uint8_t> d) {
  // The prefix has 8 + 13 = 21 bytes, so the size test asks for no more than the prefix itself.
  return d.size() > 20 && has_prefix(d, "!<arch>\ndebian-binary");
}
bool is_rpm(std::span<const std::uint8_t> d) { return d.size() > 96 && has_prefix(d, "\xed\xab\xee\xdb"); }

// ---- environment and temporary locations ----

std::optional<std::string> env(const InstallOptions& o, const char* name) {
  // A supplied lookup replaces the process environment entirely: a name it does not know is not
  // looked up a second time.
  if (o.getenv) return o.getenv(name);
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> home_dir(const InstallOptions& o) {
  if (auto home = env(o, "HOME"); home && !home->empty()) return fs::path(*home);
  // The strings in pw point into this buffer, so the directory is copied into a path before
  // returning. An entry too large for it makes the lookup fail, and no home is reported.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir &&
      *pw.pw_dir)
    return fs::path(pw.pw_dir);
  return std::nullopt;
}

// Lists places in order of preference without checking that they exist or are writable; the
// callers skip those that fail. A relative XDG_CACHE_HOME is ignored in favour of ~/.cache.
std::vector<fs::path> candidate_locations(const InstallOptions& o) {
  std::vector<fs::path> out;
  auto tmp = env(o, "TMPDIR");
  out.push_back(tmp ? fs::path(*tmp) : fs::path("/tmp"));
  if (auto cache = env(o, "XDG_CACHE_HOME"); cache && fs::path(*cache).is_absolute())
    out.push_back(*cache);
  else if (auto home = home_dir(o))
    out.push_back(*home / ".cache");
  const fs::path& exe = o.executable_path;
  // The program's own directory is the likeliest to share its file system, which install_appimage
  // needs. A bare file name has no parent, so "." is used.
  if (exe.has_filename()) out.push_back(exe.has_parent_path() ? exe.parent_path() : fs::path("."));
  return out;
}

// Removes the directory and everything in it, unless told to keep it.
class TempDir {
 public:
  explicit TempDir(fs::path path) : path_(std::move(path)) {}
  // The source is left with an empty path, so only one object removes the directory.
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    // With an error_code remove_all reports instead of throwing, which a destructor must not do.
    // Whatever cannot be removed stays.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Gives up ownership by forgetting the path, so path() is empty afterwards.
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// mkdir never follows a link at the final component, so a planted name just counts as taken.
std::expected<TempDir, int> make_temp_dir(const fs::path& parent, std::string_view prefix) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < kTempDirAttempts; ++attempt) {
    std::string name(prefix);
    // The -1 leaves out the terminating NUL, so 62 characters are drawn from. Six of them give
    // about 57 thousand million names, and a clash is rare.
    for (int i = 0; i < 6; ++i) name += kChars[randombytes_uniform(sizeof kChars - 1)];
    fs::path dir = parent / name;
    // The mode is given at creation, so there is no moment when other users could enter the
    // directory.
    if (::mkdir(dir.c_str(), 0700) == 0) return TempDir(std::move(dir));
    // An error such as a missing parent or a lack of permission would be the same for every name.
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// ---- writing files ----

class NewFile {
 public:
  // Fails if anything, a link included, already has the name.
  static std::expected<NewFile, int> create(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno);
    return NewFile(fd);
  }
  // -1 marks the moved-from object as owning nothing, so the descriptor is closed once.
  NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // A single pwrite may take only part of the data, hence the loop. Offsets are absolute, so
  // ranges that are never written stay as holes.
  int write_at(const void* data, std::size_t size, off_t offset) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::pwrite(fd_, p, size, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += n;
      size -= static_cast<std::size_t>(n);
      offset += n;
    }
    return 0;
  }
  int fd() const { return fd_; }

  // Mode, then times (writing would change them), then onto the disk.
  int finish(mode_t mode, const timespec* mtime, const InstallStepHook& hook, const fs::path& path) {
    if (int err = before(hook, InstallStep::SetProgramMode, path)) return err;
    // Unlike the mode passed to open, this one is not reduced by the umask. The open descriptor
    // stays usable whatever the new mode forbids.
    if (::fchmod(fd_, mode) != 0) return errno;
    if (mtime) {
      // The first element is the access time, which UTIME_OMIT leaves alone.
      const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
      if (::futimens(fd_, times) != 0) return errno;
    }
    if (int err = before(hook, InstallStep::SyncProgram, path)) return err;
    // Forces the contents out before any rename can make this file the program.
    if (::fsync(fd_) != 0) return errno;
    // Ownership is dropped before closing. If close reports an error, the destructor must not
    // close the same number again, as another thread may already have been given it.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return errno;
    return 0;
  }

 private:
  explicit NewFile(int fd) : fd_(fd) {}
  int fd_;
};

// `finish_hook` sees the mode and sync steps; the package file passes none.
std::expected<void, std::string> write_whole_file(const fs::path& path,
                                                  std::span<const std::uint8_t> data, mode_t mode,
                                                  const InstallStepHook& hook, InstallStep step,
                                                  const InstallStepHook& finish_hook) {
  // `step` covers only the creation and writing. After a later failure the partial file stays in
  // place for the caller's TempDir to remove.
  if (int err = before(hook, step, path)) return fail_errno(err);
  auto file = NewFile::create(path);
  if (!file) return fail_errno(file.error());
  if (int err = file->write_at(data.data(), data.size(), 0)) return fail_errno(err);
  if (int err = file->finish(mode, nullptr, finish_hook, path)) return fail_errno(err);
  return {};
}

// Syncing a file does not cover its directory entry, so a rename could still be lost in a crash
// without this. Errors are ignored because the new program is already in place.
void sync_directory(const fs::path& dir) {
  // A bare executable name has an empty parent path, meaning the current directory.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// ---- the AppImage inside a gzip tar archive ----

bool has_appimage_extension(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "app/Emberwick.AppImage" matches by its last component, while "app/.AppImage" does not. The
  // comparison is case-sensitive.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  return name.substr(dot + 1) == "AppImage";
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// libarchive may have no text for an error. What it has belongs to the archive, so it is copied
// before the archive is freed.
std::string archive_message(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "failed to read the update archive";
}

std::expected<void, std::string> stage_from_archive(std::span<const std::uint8_t> package,
                                                    const fs::path& staged,
                                                    const InstallStepHook& hook) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return fail_errno(ENOMEM);
  // Only gzip and tar are enabled, so libarchive refuses every other container.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK)
    return fail(kNoAppImageEntry);

  archive_entry* entry = nullptr;
  // Counts retries over the whole archive, not in a row, so input that keeps asking for a retry
  // still ends the loop.
  for (int retries = 0;;) {
    const int rc = archive_read_next_header(a.get(), &entry);
    // Reaching the end without a match and failing to read on give the same message.
    if (rc == ARCHIVE_EOF || rc == ARCHIVE_FATAL) return fail(kNoAppImageEntry);
    if (rc == ARCHIVE_RETRY) {  // an unreadable entry is skipped
      if (++retries > 1000) return fail(kNoAppImageEntry);
      continue;
    }
    // The name is used only to pick the entry, and the first match is the one taken. The data goes
    // to `staged`, so a path in the archive cannot steer where it is written.
    const char* name = archive_entry_pathname(entry);
    // Only a plain file can become the program; a link or directory entry is passed over.
    if (!name || archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) ||
        !has_appimage_extension(name))
      continue;

    if (int err = before(hook, InstallStep::WriteProgram, staged)) return fail_errno(err);
    auto file = NewFile::create(staged);
    if (!file) return fail_errno(file.error());
    for (;;) {
      // Points into libarchive's own memory and is valid only until the next read, so each block
      // is written at once.
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(a.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      // libarchive's codes fall with severity: a warning still delivers data and goes on, anything
      // worse ends the installation with the old program untouched.
      if (r < ARCHIVE_WARN) return std::unexpected(archive_message(a.get()));
      if (int err = file->write_at(block, size, static_cast<off_t>(offset))) return fail_errno(err);
    }
    // A sparse entry may end in a hole.
    if (archive_entry_size_is_set(entry) &&
        ::ftruncate(file->fd(), static_cast<off_t>(archive_entry_size(entry))) != 0)
      return fail_errno(errno);
    timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    const bool has_mtime = archive_entry_mtime_is_set(entry);
    // The mode comes from the archive entry, and the mask drops its setuid, setgid and sticky
    // bits.
    if (int err = file->finish(archive_entry_perm(entry) & 0777, has_mtime ? &mtime : nullptr, hook,
                               staged))
      return fail_errno(err);
    return {};
  }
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
  // The link gives the old program a second name without moving it.
  int err = before(hook, InstallStep::LinkBackup, backup);
  if (!err && ::link(exe.c_str(), backup.c_str()) != 0) err = errno;
  // EXDEV is returned as a value, not an error: nothing has changed yet, and install_appimage
  // moves on to the next location.
  if (err == EXDEV) return EXDEV;
  if (!err) {
    err = before(hook, InstallStep::PutInPlace, exe);
    // rename replaces the name atomically, so anyone opening the path gets either the old program
    // or the new one.
    if (!err && ::rename(staged.c_str(), exe.c_str()) != 0) err = errno;
    if (err) return fail_errno(err);  // the old program never left its path
    return 0;
  }

  // Reached when the link failed for any other reason. After a successful exchange the staged name
  // holds the old program.
  err = before(hook, InstallStep::ExchangeIntoPlace, exe);
  if (!err && ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, exe.c_str(), RENAME_EXCHANGE) != 0)
    err = errno;
  if (err == EXDEV) return EXDEV;
  if (!err) {
    ::rename(staged.c_str(), backup.c_str());  // only names the old program; the swap is done
    return 0;
  }
  // Only a missing exchange feature leads to the two renames; a failure such as a denied
  // permission is reported as it is.
  if (!exchange_unsupported(err)) return fail_errno(err);

  // Once this rename succeeds, the executable path stays empty until the next one.
  err = before(hook, InstallStep::MoveToBackup, backup);
  if (!err && ::rename(exe.c_str(), backup.c_str()) != 0) err = errno;
  if (err == EXDEV) return EXDEV;
  if (err) return fail_errno(err);
  err = before(hook, InstallStep::PutInPlace, exe);
  if (!err && ::rename(staged.c_str(), exe.c_str()) != 0) err = errno;
  if (err) {
    // The new program could not be moved in, so the old one is put back. If that works, the caller
    // gets the first error and an unchanged installation.
    int restore = before(hook, InstallStep::Restore, exe);
    if (!restore && ::rename(backup.c_str(), exe.c_str()) != 0) restore = errno;
    if (restore) {
      // Only the old program stays behind, where the message says.
      ::unlink(staged.c_str());
      // The backup is now the only copy of the old program, so the directory must outlive its
      // TempDir.
      dir.keep();
      return fail(std::string(kRestoreFailed) + backup.string());
    }
    return fail_errno(err);
  }
  return 0;
}

std::expected<void, std::string> install_appimage(std::span<const std::uint8_t> package,
                                                  const InstallOptions& options) {
  const InstallStepHook& hook = options.before_step;
  const fs::path& exe = options.executable_path;
  struct stat exe_st {};
  // Fails early if there is no program to replace, and provides the device number that each
  // candidate is compared with.
  if (::stat(exe.c_str(), &exe_st) != 0) return fail_errno(errno);
  const bool gzip = is_gzip(package);
  if (!gzip && !is_elf(package)) return fail(kInvalidFormat);

  for (const fs::path& location : candidate_locations(options)) {
    // Trouble with a location is not an error here, only a reason to try the next. A directory
    // already made is removed as `dir` leaves scope.
    if (before(hook, InstallStep::MakeTempDir, location)) continue;
    auto dir = make_temp_dir(location, kAppImageDirPrefix);
    if (!dir) continue;
    struct stat dir_st {};
    if (::stat(dir->path().c_str(), &dir_st) != 0) continue;
    // The backup is a rename or a link, so it must stay on the executable's file system.
    if (dir_st.st_dev != exe_st.st_dev) continue;
    // From here on the location is the right one, so failures end the installation instead of
    // moving on.
    if (int err = before(hook, InstallStep::SetTempDirMode, dir->path())) return fail_errno(err);
    // mkdir's mode is subject to the umask; this sets exactly 0700.
    if (::chmod(dir->path().c_str(), 0700) != 0) return fail_errno(errno);
    if (int err = before(hook, InstallStep::ReadProgramMode, exe)) return fail_errno(err);
    struct stat mode_st {};
    if (::stat(exe.c_str(), &mode_st) != 0) return fail_errno(errno);

    // The new program is complete on disk before the old one moves, so a crash or a
    // full disk never leaves a partial file at the executable path.
    const fs::path staged = dir->path() / kStagedName;
    // A bare AppImage takes over the old program's permission bits, while one from an archive
    // brings its own.
    auto written = gzip ? stage_from_archive(package, staged, hook)
                        : write_whole_file(staged, package, mode_st.st_mode & 07777, hook,
                                           InstallStep::WriteProgram, hook);
    if (!written) return written;

    auto swapped = swap_into_place(staged, exe, *dir, hook);
    if (!swapped) return std::unexpected(swapped.error());
    // Equal device numbers do not rule this out: two mounts of one file system share the number,
    // yet link and rename refuse to cross between them.
    if (*swapped == EXDEV) continue;
    // The update has already succeeded, so a hook error here only skips the sync.
    if (!before(hook, InstallStep::SyncProgramDir, exe.parent_path())) sync_directory(exe.parent_path());
    return {};
  }
  // Also the result when no temporary directory could be made anywhere.
  return fail(kNotSameMount);
}

// ---- package tools ----

// Grows without leaving copies behind; the memory is wiped when freed.
class Secret {
 public:
  Secret() = default;
  // The source is emptied, so the memory is wiped and freed by one owner only.
  Secret(Secret&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      // Wipes the old contents as it frees them, and does nothing for null.
      sodium_free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~Secret() { sodium_free(data_); }

  // Returns false when memory runs out, with the earlier contents still intact.
  bool append(const char* p, std::size_t n) {
    if (size_ + n > capacity_) {
      // Room is doubled to keep copies few: 10 bytes get the minimum of 256, and growing from 250
      // to 260 allocates 520.
      const std::size_t capacity = std::max<std::size_t>(256, (size_ + n) * 2);
      char* grown = static_cast<char*>(sodium_malloc(capacity));
      if (!grown) return false;
      if (size_) std::memcpy(grown, data_, size_);
      // Wipes the smaller block, so no earlier copy of the password lingers.
      sodium_free(data_);
      data_ = grown;
      capacity_ = capacity;
    }
    if (n) std::memcpy(data_ + size_, p, n);
    size_ += n;
    return true;
  }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

// Invalid UTF-8 becomes U+FFFD; white space is trimmed at both ends.
Secret clean_password(const Secret& raw) {
  Secret valid;
  const char* p = raw.data();
  std::size_t left = raw.size();
  while (left > 0) {
    // Returns -1 for an invalid sequence and -2 for one cut short by the end of the data.
    const gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(left));
    std::size_t len = 1;
    // Tested before the error codes because GLib also answers -2 for a NUL, which would then be
    // replaced instead of copied.
    if (*p == '\0') {
      valid.append(p, 1);
    } else if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      // `len` stays 1, so each bad byte gets its own replacement: "a", 0xFF, "b" becomes 1 + 3 + 1
      // = 5 bytes.
      valid.append("\xEF\xBF\xBD", 3);
    } else {
      // The lead byte gives the length; the sequence has just been validated, so it lies within
      // the data.
      len = static_cast<std::size_t>(g_utf8_skip[static_cast<guchar>(*p)]);
      valid.append(p, len);
    }
    p += len;
    left -= len;
  }
  const char* begin = valid.data();
  const char* end = begin + valid.size();
  const char* first = end;
  const char* last = begin;
  // Finds the first and the end of the last non-space character. For " pw" and a newline, first is
  // 1 and last is 3, leaving "pw"; this also removes the line end a dialog prints.
  for (const char* q = begin; q < end; q = g_utf8_next_char(q)) {
    if (!g_unichar_isspace(g_utf8_get_char(q))) {
      if (first == end) first = q;
      last = g_utf8_next_char(q);
    }
  }
  Secret out;
  // If everything is white space, first is still the end and last the beginning, and the result
  // stays empty.
  if (first < last) out.append(first, static_cast<std::size_t>(last - first));
  return out;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Can be called early and again by the destructor, since the second call finds -1.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// -1 keeps the client's own stream.
struct Streams {
  int in = -1, out = -1, err = -1;
};

// Found on PATH; the child gets only its three standard streams.
std::expected<pid_t, int> spawn(const std::vector<std::string>& args, Streams streams,
                                const InstallStepHook& hook, InstallStep step) {
  if (int err = before(hook, step, args.front())) return std::unexpected(err);
  std::vector<char*> argv;
  // The pointers refer to the caller's strings, which must stay unchanged until the spawn returns.
  // The cast only suits the signature.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate does not inherit close-on-exec, so it survives into the tool while the original
  // does not.
  if (streams.in >= 0) posix_spawn_file_actions_adddup2(&actions, streams.in, STDIN_FILENO);
  if (streams.out >= 0) posix_spawn_file_actions_adddup2(&actions, streams.out, STDOUT_FILENO);
  if (streams.err >= 0) posix_spawn_file_actions_adddup2(&actions, streams.err, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Whatever this thread blocks or ignores must not reach the tools.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
  // tool.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set stored above would have no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // Reports failure through its return value, not errno.
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Returns the raw wait status for exited_ok to decode. Each spawned child must be waited for once,
// or it remains as a zombie.
std::expected<int, int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

// A child killed by a signal has no exit status and counts as failed.
bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Runs with the client's streams; true only for exit status 0.
bool run_attended(const std::vector<std::string>& args, const InstallStepHook& hook,
                  InstallStep step) {
  auto pid = spawn(args, {}, hook, step);
  if (!pid) return false;
  auto status = wait_for(*pid);
  return status && exited_ok(*status);
}

// A password dialog's answer, if it exits with status 0.
std::optional<Secret> ask_password(const std::vector<std::string>& args,
                                   const InstallStepHook& hook, InstallStep step) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end(fds[0]), write_end(fds[1]);
  // Standard input and the error stream go here, so only the dialog's answer enters the pipe.
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.get() < 0) return std::nullopt;
  auto pid = spawn(args, {null.get(), write_end.get(), null.get()}, hook, step);
  // As long as this process held a write end, the read loop would never see the end of the data.
  write_end.reset();
  if (!pid) return std::nullopt;

  Secret raw;
  bool too_long = false;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (raw.size() + static_cast<std::size_t>(n) > kMaxPasswordBytes || !raw.append(buf, n)) {
      too_long = true;
      break;
    }
  }
  // This plain stack buffer held parts of the password and is not covered by Secret.
  sodium_memzero(buf, sizeof buf);
  // Closed before waiting: after an overlong answer, a dialog still writing would block on a full
  // pipe and never exit.
  read_end.reset();
  auto status = wait_for(*pid);
  // A non-zero status, as from a cancelled dialog, discards anything that was read.
  if (too_long || !status || !exited_ok(*status)) return std::nullopt;
  return clean_password(raw);
}

int send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // If sudo has already exited, the flag turns the SIGPIPE that would end this process into an
    // EPIPE error. It works only on sockets, hence the socketpair instead of a pipe.
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return 0;
}

// sudo -S with the password on its standard input; its own output is thrown away.
std::expected<bool, std::string> run_with_password(const std::vector<std::string>& args,
                                                   const Secret& password,
                                                   const InstallStepHook& hook) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail_errno(errno);
  Fd ours(pair[0]), theirs(pair[1]);
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null.get() < 0) return fail_errno(errno);
  auto pid = spawn(args, {theirs.get(), null.get(), null.get()}, hook,
                   InstallStep::RunSudoWithPassword);
  // With the child's end closed here, sending to a sudo that has gone fails instead of piling up
  // in the buffer.
  theirs.reset();
  null.reset();
  if (!pid) return fail_errno(pid.error());
  int write_error = send_all(ours.get(), password.data(), password.size());
  if (!write_error) write_error = send_all(ours.get(), "\n", 1);
  // Gives sudo an end of input, so a request for another attempt cannot wait forever.
  ours.reset();
  // The child is waited for before any write error is returned, so it is always reaped.
  auto status = wait_for(*pid);
  if (write_error) return fail_errno(write_error);
  if (!status) return fail_errno(status.error());
  // False means that sudo ran and failed, after which the caller tries plain sudo; an error ends
  // the installation.
  return exited_ok(*status);
}

std::expected<void, std::string> run_package_tool(const std::string& tool, const std::string& option,
                                                  const std::string& file,
                                                  const InstallStepHook& hook) {
  // The arguments go to the tool as separate strings with no shell between, so a path with spaces
  // needs no quoting. Any failure, the package tool's own included, leads on to the next method.
  if (run_attended({"pkexec", tool, option, file}, hook, InstallStep::RunPkexec)) return {};

  std::optional<Secret> password =
      ask_password({"zenity", "--password", "--title=Authentication Required",
                    std::string("--text=") + kPasswordPrompt},
                   hook, InstallStep::AskZenity);
  // Asked when zenity is missing, and equally when it was cancelled. An empty answer still counts
  // as a password.
  if (!password)
    password = ask_password({"kdialog", "--password", kPasswordPrompt}, hook, InstallStep::AskKdialog);
  if (password) {
    auto done = run_with_password({"sudo", "-S", tool, option, file}, *password, hook);
    password.reset();  // wiped as it is freed
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
  }

  // The last resort uses the client's own streams, so sudo can prompt on its terminal.
  auto pid = spawn({"sudo", tool, option, file}, {}, hook, InstallStep::RunSudo);
  if (!pid) return fail_errno(pid.error());
  auto status = wait_for(*pid);
  if (!status) return fail_errno(status.error());
  if (!exited_ok(*status)) return fail(kPackageToolFailed);
  return {};
}

std::expected<void, std::string> install_package(std::span<const std::uint8_t> package,
                                                 const InstallOptions& options,
                                                 const std::string& tool, const std::string& option,
                                                 const std::string& extension,
                                                 std::string_view dir_prefix) {
  // Declared outside the loop so that the package file lasts until the tool has finished, and is
  // removed on return.
  std::optional<TempDir> dir;
  fs::path file;
  const InstallStepHook& hook = options.before_step;
  for (const fs::path& location : candidate_locations(options)) {
    if (before(hook, InstallStep::MakeTempDir, location)) continue;
    auto made = make_temp_dir(location, dir_prefix);
    if (!made) continue;
    // Each failure in this loop moves on to the next location, and `made` removes its directory on
    // the way. The file system does not matter here, because nothing is renamed across.
    if (before(hook, InstallStep::SetTempDirMode, made->path())) continue;
    if (::chmod(made->path().c_str(), 0700) != 0) continue;
    fs::path candidate = made->path() / ("package." + extension);
    if (!write_whole_file(candidate, package, 0600, hook, InstallStep::WritePackage, {})) continue;
    // The move empties `made`, so the directory survives the end of this iteration.
    dir.emplace(std::move(*made));
    file = std::move(candidate);
    break;
  }
  if (!dir) return fail(kNoTempDir);
  return run_package_tool(tool, option, file.string(), hook);
}

}  // namespace

std::expected<void, std::string> install_update(std::span<const std::uint8_t> package,
                                                const InstallOptions& options) {
  // Needed before the random names and the password memory are used. A repeated call returns 1, so
  // only a negative result is a failure.
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  // Without a stated kind the package is treated as an AppImage.
  switch (options.package_kind.value_or(PackageKind::AppImage)) {
    case PackageKind::Deb:
      if (!is_deb(package)) return fail(kInvalidFormat);
      return install_package(package, options, "dpkg", "-i", "deb", kDebDirPrefix);
    case PackageKind::Rpm:
      if (!is_rpm(package)) return fail(kInvalidFormat);
      return install_package(package, options, "rpm", "-U", "rpm", kRpmDirPrefix);
    // The remaining kinds take the AppImage route too, where install_appimage refuses data that is
    // neither gzip nor ELF.
    case PackageKind::AppImage:
    case PackageKind::Pacman:
    case PackageKind::Msi:
    case PackageKind::Nsis:
      break;
  }
  return install_appimage(package, options);
}

}  // namespace ew
