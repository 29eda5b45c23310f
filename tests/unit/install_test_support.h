#pragma once
// What the installer tests share: files, gzip-tar packages, sample packages, and the
// fake desktop programs of tests/fixtures/install with the environment they read.
#include <fcntl.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../fixtures/update/signing.h"
#include "update/install/kept_program.h"

namespace ew::test {

using testing_support::other_machine_elf_header;
using testing_support::this_machine_elf_header;

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const fs::path& p, std::string_view data, unsigned mode) {
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  fs::permissions(p, fs::perms(mode));
}

inline std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Everything left in the temporary locations and next to the program, but the program.
inline std::vector<std::string> leftovers(const fs::path& tmp, const fs::path& cache, const fs::path& exe) {
  std::vector<std::string> out;
  for (const fs::path& d : {tmp, cache})
    for (const auto& e : fs::recursive_directory_iterator(d)) out.push_back(e.path().string());
  for (const auto& name : entries_of(exe.parent_path()))
    if (name != exe.filename()) out.push_back(name);
  return out;
}

// What a finished AppImage installation leaves beside the program: the one it replaced,
// under its kept name, until a start of the new one removes it.
inline std::vector<std::string> kept_beside(const fs::path& exe) {
  return {ew::kept_program_path(exe).filename().string()};
}

inline std::string outcome(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }

// Packages with just the form the installer checks for.
inline const std::string kDeb = std::string("!<arch>\ndebian-binary   ", 24) + "deb body";
inline const std::string kRpm = std::string("\xed\xab\xee\xdb", 4) + std::string(120, 'r');

struct TarEntry {
  std::string path;
  std::string data;
  unsigned mode;
  unsigned type;
  std::string link_target;
};
inline TarEntry file(std::string path, std::string data, unsigned mode = 0644) {
  return {std::move(path), std::move(data), mode, AE_IFREG, ""};
}
inline TarEntry directory(std::string path) { return {std::move(path), "", 0755, AE_IFDIR, ""}; }
inline TarEntry symlink(std::string path, std::string target) {
  return {std::move(path), "", 0777, AE_IFLNK, std::move(target)};
}

// Every entry's modification time.
inline constexpr std::time_t kEntryTime = 1600000000;

inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::vector<char> buf(4 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, kEntryTime, 0);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link_target.c_str());
    archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
    if (e.type == AE_IFREG) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The test's own standard input made the null device while a test runs: the fakes that
// inherit it then see the same under ctest as on a terminal.
class NullStdin {
 public:
  NullStdin() : saved_(::dup(STDIN_FILENO)) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  ~NullStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  NullStdin(const NullStdin&) = delete;
  NullStdin& operator=(const NullStdin&) = delete;

 private:
  int saved_;
};

// Every variable the fakes read, so that nothing from the caller's environment leaks in.
inline constexpr const char* kFakeVars[] = {
    "EW_FAKE_PKEXEC_EXIT", "EW_FAKE_ZENITY_EXIT", "EW_FAKE_ZENITY_PASSWORD",
    "EW_FAKE_ZENITY_PASSWORD_FILE", "EW_FAKE_KDIALOG_EXIT", "EW_FAKE_KDIALOG_PASSWORD",
    "EW_FAKE_KDIALOG_PASSWORD_FILE", "EW_FAKE_SUDO_S_EXIT", "EW_FAKE_SUDO_CACHED", "EW_FAKE_SUDO_EXIT", "EW_FAKE_SUDO_SLEEP",
    "EW_FAKE_RUN_TOOL", "EW_FAKE_TOOL_EXIT", "EW_FAKE_ENV_LOG", "EW_FAKE_TOOL_LOG"};

inline void unset_fake_vars(ScopedEnv& env) {
  for (const char* var : kFakeVars) env.unset(var);
}

// Creates bin/ with the named fake desktop programs, each a link to its fixture; dpkg
// and rpm share one fake package tool.
inline fs::path make_fake_bin(const fs::path& bin, const std::vector<std::string>& tools) {
  const fs::path fixtures = fs::path(EW_SOURCE_DIR) / "tests/fixtures/install";
  fs::create_directory(bin);
  for (const auto& tool : tools) {
    const bool package_tool = tool == "dpkg" || tool == "rpm";
    fs::create_symlink(fixtures / (package_tool ? "package-tool" : tool), bin / tool);
  }
  return bin;
}

// Matches the path of a package the installer wrote into a private directory in `dir`.
inline std::regex package_path_in(const fs::path& dir) {
  return std::regex(std::regex_replace(dir.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                    "/emberwick-(deb|rpm)-package-[A-Za-z0-9]{6}/package\\.(deb|rpm)");
}

// A small tmpfs mounted for one test; only root may mount.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const fs::path& dir, const char* size) : dir_(dir) {
    fs::create_directory(dir_);
    if (geteuid() != 0) {
      why_not_ = "mounting a small tmpfs needs root";
      return;
    }
    const std::string data = std::string("size=") + size + ",mode=0755";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
      why_not_ = std::string("mount -t tmpfs refused: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace ew::test
