#include "update/install/staging.h"

#include <elf.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/statvfs.h>

#include <sodium.h>

#include <cerrno>
#include <limits>

#include "platform/environment.h"
#include "update/install/staged_package.h"

namespace ew::install_detail {
namespace {

#if defined(__x86_64__)
constexpr unsigned char kOwnClass = ELFCLASS64;
constexpr std::uint16_t kOwnMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned char kOwnClass = ELFCLASS64;
constexpr std::uint16_t kOwnMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned char kOwnClass = ELFCLASS32;
constexpr std::uint16_t kOwnMachine = EM_386;
#else
#error "the installer does not know the ELF machine of this processor"
#endif
constexpr unsigned char kOwnData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

bool has_prefix(std::span<const std::uint8_t> data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

std::optional<std::string> env(const InstallOptions& o, const char* name) {
  return o.getenv ? o.getenv(name) : environment_variable(name);
}

std::optional<fs::path> home_dir(const InstallOptions& o) {
  if (auto home = env(o, "HOME"); home && !home->empty()) return fs::path(*home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir &&
      *pw.pw_dir)
    return fs::path(pw.pw_dir);
  return std::nullopt;
}

}  // namespace

std::string os_message(int err) { return std::system_category().message(err); }
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> fail_errno(int err) { return std::unexpected(os_message(err)); }

bool is_gzip(std::span<const std::uint8_t> d) { return has_prefix(d, "\x1f\x8b\x08"); }
bool is_elf(std::span<const std::uint8_t> d) { return d.size() >= 53 && has_prefix(d, "\x7f" "ELF"); }
bool elf_for_another_processor(std::span<const std::uint8_t> head) {
  if (!has_prefix(head, ELFMAG)) return false;
  if (head.size() < 20) return true;
  const std::uint16_t machine = head[EI_DATA] == ELFDATA2MSB ? (head[18] << 8 | head[19]) : (head[19] << 8 | head[18]);
  return head[EI_CLASS] != kOwnClass || head[EI_DATA] != kOwnData || machine != kOwnMachine;
}
bool is_deb(std::span<const std::uint8_t> d) {
  return d.size() > 20 && has_prefix(d, "!<arch>\ndebian-binary");
}
bool is_rpm(std::span<const std::uint8_t> d) { return d.size() > 96 && has_prefix(d, "\xed\xab\xee\xdb"); }

std::vector<fs::path> candidate_locations(const InstallOptions& o) {
  std::vector<fs::path> out;
  auto tmp = env(o, "TMPDIR");
  out.push_back(tmp ? fs::path(*tmp) : fs::path("/tmp"));
  if (auto cache = env(o, "XDG_CACHE_HOME"); cache && fs::path(*cache).is_absolute())
    out.push_back(*cache);
  else if (auto home = home_dir(o))
    out.push_back(*home / ".cache");
  const fs::path& exe = o.executable_path;
  if (exe.has_filename()) out.push_back(exe.has_parent_path() ? exe.parent_path() : fs::path("."));
  return out;
}

// mkdir never follows a link at the final component, so a planted name just counts as taken.
std::expected<TempDir, int> make_temp_dir(const fs::path& parent, std::string_view prefix) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < kTempDirAttempts; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += kChars[randombytes_uniform(sizeof kChars - 1)];
    fs::path dir = parent / name;
    if (::mkdir(dir.c_str(), 0700) == 0) return TempDir(std::move(dir));
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

std::expected<void, std::string> write_whole_file(const fs::path& path,
                                                  std::span<const std::uint8_t> data, mode_t mode,
                                                  const InstallStepHook& hook, InstallStep step,
                                                  const InstallStepHook& finish_hook) {
  if (int err = before(hook, step, path)) return fail_errno(err);
  auto file = NewFile::create(path);
  if (!file) return fail_errno(file.error());
  if (int err = file->write_at(data.data(), data.size(), 0)) return fail_errno(err);
  if (int err = file->finish(mode, nullptr, finish_hook, path)) return fail_errno(err);
  return {};
}

void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace ew::install_detail

namespace ew {

using namespace install_detail;

namespace {

int open_new_file(const fs::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

bool is_out_of_space(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

namespace {

// The file systems full already are passed over; the first one found full is remembered.
struct RoomSearch {
  const StagingRequest& request;
  std::optional<std::string> full;

  bool known_full(const fs::path& dir) const {
    struct stat st {};
    return request.full_device && ::stat(dir.c_str(), &st) == 0 && st.st_dev == *request.full_device;
  }
  // Reserves the size; false (and the reason kept) when this location has no room.
  bool holds(StagedPackage& staged) {
    if (!request.size) return true;
    auto room = staged.reserve(*request.size);
    if (room) return true;
    if (!full) full = room.error();
    return false;
  }
  StagingRefusal refusal(std::string_view otherwise) const {
    if (full) return {*full, true};
    return {std::string(otherwise), false};
  }
};

std::unexpected<StagingRefusal> refuse_errno(int err) { return std::unexpected(StagingRefusal{os_message(err), false}); }

}  // namespace

std::expected<StagedPackage, StagingRefusal> StagedPackage::create(const InstallOptions& options,
                                                                   const StagingRequest& request) {
  const InstallStepHook& hook = options.before_step;
  const PackageKind kind = options.package_kind.value_or(PackageKind::AppImage);
  const std::vector<fs::path> locations = candidate_locations(options);
  RoomSearch room{request, std::nullopt};
  if (kind == PackageKind::Deb || kind == PackageKind::Rpm) {
    const bool deb = kind == PackageKind::Deb;
    for (std::size_t i = request.first_location; i < locations.size(); ++i) {
      const fs::path& location = locations[i];
      if (before(hook, InstallStep::MakeTempDir, location)) continue;
      auto made = make_temp_dir(location, deb ? kDebDirPrefix : kRpmDirPrefix);
      if (!made) continue;
      if (room.known_full(made->path())) continue;
      if (before(hook, InstallStep::SetTempDirMode, made->path())) continue;
      if (::chmod(made->path().c_str(), 0700) != 0) continue;
      fs::path file = made->path() / (deb ? "package.deb" : "package.rpm");
      if (before(hook, InstallStep::WritePackage, file)) continue;
      const int fd = open_new_file(file);
      if (fd < 0) continue;
      StagedPackage staged(std::move(*made), location, i, std::move(file), fd, false);
      if (!room.holds(staged)) continue;
      return staged;
    }
    return std::unexpected(room.refusal(kNoTempDir));
  }

  // An AppImage: the staged file is renamed into place, so it belongs on the
  // executable's file system.
  struct stat exe_st {};
  const bool exe_known = ::stat(options.executable_path.c_str(), &exe_st) == 0;
  if (!exe_known && request.require_program_fs) return refuse_errno(errno);
  if (exe_known) {
    for (std::size_t i = request.first_location; i < locations.size(); ++i) {
      const fs::path& location = locations[i];
      if (before(hook, InstallStep::MakeTempDir, location)) continue;
      auto dir = make_temp_dir(location, kAppImageDirPrefix);
      if (!dir) continue;
      struct stat dir_st {};
      if (::stat(dir->path().c_str(), &dir_st) != 0 || dir_st.st_dev != exe_st.st_dev) continue;
      if (room.known_full(dir->path())) continue;
      if (int err = before(hook, InstallStep::SetTempDirMode, dir->path())) return refuse_errno(err);
      if (::chmod(dir->path().c_str(), 0700) != 0) return refuse_errno(errno);
      fs::path file = dir->path() / kStagedName;
      if (int err = before(hook, InstallStep::WriteProgram, file)) return refuse_errno(err);
      const int fd = open_new_file(file);
      if (fd < 0) return refuse_errno(errno);
      StagedPackage staged(std::move(*dir), location, i, std::move(file), fd, true);
      if (!room.holds(staged)) continue;
      return staged;
    }
  }
  // The program's own file system has no room: no other location could install it.
  if (request.require_program_fs || room.full) return std::unexpected(room.refusal(kNotSameMount));
  for (std::size_t i = request.first_location; i < locations.size(); ++i) {
    const fs::path& location = locations[i];
    if (before(hook, InstallStep::MakeTempDir, location)) continue;
    auto dir = make_temp_dir(location, kAppImageDirPrefix);
    if (!dir || room.known_full(dir->path()) || ::chmod(dir->path().c_str(), 0700) != 0) continue;
    fs::path file = dir->path() / kStagedName;
    const int fd = open_new_file(file);
    if (fd < 0) continue;
    StagedPackage staged(std::move(*dir), location, i, std::move(file), fd, false);
    if (!room.holds(staged)) continue;
    return staged;
  }
  return std::unexpected(room.refusal(kNotSameMount));
}

StagedPackage::StagedPackage(install_detail::TempDir dir, std::filesystem::path location,
                             std::size_t location_index, std::filesystem::path file, int fd, bool on_program_fs)
    : dir_(std::move(dir)),
      location_(std::move(location)),
      file_(std::move(file)),
      fd_(fd),
      location_index_(location_index),
      on_program_fs_(on_program_fs) {
  struct stat st {};
  if (::fstat(fd_, &st) == 0) device_ = st.st_dev;
}

StagedPackage::StagedPackage(StagedPackage&& other) noexcept
    : dir_(std::move(other.dir_)),
      location_(std::move(other.location_)),
      file_(std::move(other.file_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      location_index_(other.location_index_),
      device_(other.device_),
      on_program_fs_(other.on_program_fs_),
      out_of_space_(other.out_of_space_) {}

StagedPackage::~StagedPackage() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> StagedPackage::reserve(std::uint64_t size) {
  if (size == 0) return {};
  out_of_space_ = true;
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail_errno(EFBIG);
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) {
    out_of_space_ = false;
    return {};
  }
  const int err = errno;
  if (is_out_of_space(err)) return fail_errno(err);
  // No reservation on this file system: judge by its free space instead.
  struct statvfs vfs {};
  if (::fstatvfs(fd_, &vfs) == 0 &&
      static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize < size)
    return fail_errno(ENOSPC);
  out_of_space_ = false;
  return {};
}

std::expected<void, std::string> StagedPackage::rewind(std::optional<std::uint64_t> size) {
  if (::ftruncate(fd_, 0) != 0) return fail_errno(errno);
  size_ = 0;
  return size ? reserve(*size) : std::expected<void, std::string>{};
}

std::expected<void, std::string> StagedPackage::append(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      out_of_space_ = is_out_of_space(errno);
      return fail_errno(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

namespace install_detail {

std::expected<std::vector<std::uint8_t>, std::string> read_head(const StagedPackage& package) {
  std::vector<std::uint8_t> head(128);
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(package.fd(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

}  // namespace install_detail

std::expected<void, std::string> StagedPackage::seal() {
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) return fail_errno(errno);
  const int read_only = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (read_only < 0) return fail_errno(errno);
  ::close(std::exchange(fd_, read_only));
  return {};
}

}  // namespace ew
