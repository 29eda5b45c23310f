// The AppImage replacement through the public installer: which entry of a gzip tar
// archive becomes the program, and that the old program survives every failure.
// Byte 0: bit 0 set gzips the rest (so the tar layer is what gets mutated);
// clear, the rest is the package as it is (gzip, ELF or anything else).
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "update/install/install.h"
#include "update/install/kept_program.h"

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kOld = "old program bytes\n";
constexpr std::uintmax_t kReadLimit = 16 << 20;

struct Place {
  fs::path base, app_dir, tmp_dir, exe;
  Place() {
    const char* root = std::getenv("EW_FUZZ_WORK_DIR");
    base = fs::path(root ? root : "/dev/shm") / ("ew-fuzz-install-" + std::to_string(::getpid()));
    app_dir = base / "app";
    tmp_dir = base / "tmp";
    exe = app_dir / "Emberwick.AppImage";
    fs::remove_all(base);
    fs::create_directories(app_dir);
    fs::create_directories(tmp_dir);
    reset();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::path(std::getenv("EW_FUZZ_WORK_DIR") ? std::getenv("EW_FUZZ_WORK_DIR") : "/dev/shm") /
                         ("ew-fuzz-install-" + std::to_string(::getpid())),
                     ec);
    });
  }
  void reset() const {
    fs::remove(ew::kept_program_path(exe));
    fs::remove(exe);
    std::ofstream(exe, std::ios::binary) << kOld;
    fs::permissions(exe, static_cast<fs::perms>(0755));
  }
};

std::string gzip(std::string_view raw) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, raw.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Contents of every entry named *.AppImage, read apart from the installer.
std::vector<std::string> appimage_entries(std::string_view package) {
  std::vector<std::string> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, package.data(), package.size()) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    for (int i = 0; i < 10000; ++i) {
      const int rc = archive_read_next_header(a, &e);
      if (rc == ARCHIVE_EOF || rc == ARCHIVE_FATAL) break;
      if (rc == ARCHIVE_RETRY) continue;
      const char* name = archive_entry_pathname(e);
      if (!name || !std::string_view(name).ends_with(".AppImage")) continue;
      std::string data;
      char buf[65536];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0 && data.size() < kReadLimit) data.append(buf, n);
      out.push_back(std::move(data));
    }
  }
  archive_read_free(a);
  return out;
}

// The header of an ELF file for the processor these targets run on (x86-64), read
// apart from the installer.
bool elf_for_here(std::string_view head) {
  return head.size() >= 20 && head[4] == 2 && head[5] == 1 && head[18] == '\x3e' && head[19] == 0;
}
bool starts_as_elf(std::string_view data) { return data.starts_with("\x7f" "ELF"); }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + " ";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const Place place;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string package = (data[0] & 1) ? gzip(rest) : std::string(rest);

  ew::InstallOptions options;
  options.executable_path = place.exe;
  options.package_kind = ew::PackageKind::AppImage;
  options.getenv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "TMPDIR") return place.tmp_dir.string();
    return std::nullopt;
  };
  const auto r = ew::install_update(
      {reinterpret_cast<const std::uint8_t*>(package.data()), package.size()}, options);

  // Nothing is left behind, whatever happened, but the replaced program after an install.
  const auto tmp_left = names_in(place.tmp_dir);
  EW_FUZZ_CHECK(tmp_left.empty(), joined(tmp_left));
  auto app_left = names_in(place.app_dir);
  if (r) {
    const fs::path kept = ew::kept_program_path(place.exe);
    EW_FUZZ_CHECK(read_all(kept) == kOld, "the replaced program was not kept whole");
    std::erase(app_left, kept.filename().string());
  }
  EW_FUZZ_CHECK(app_left.size() == 1 && app_left[0] == "Emberwick.AppImage",
                joined(app_left) + (r ? "" : r.error()));

  struct stat st {};
  EW_FUZZ_CHECK(::lstat(place.exe.c_str(), &st) == 0 && S_ISREG(st.st_mode), r ? "installed" : r.error());
  const bool gz = package.size() >= 3 && std::string_view(package).substr(0, 3) == "\x1f\x8b\x08";
  // A plain ELF program that could not start here never gets in.
  if (!gz && package.size() >= 53 && starts_as_elf(package) && !elf_for_here(package)) {
    EW_FUZZ_CHECK(!r && r.error() == "the update is built for another processor", r ? "installed" : r.error());
  }
  if (!r) {
    EW_FUZZ_CHECK(read_all(place.exe) == kOld, r.error());
    EW_FUZZ_CHECK((st.st_mode & 07777) == 0755, r.error());
    return 0;
  }

  // Installed: a complete new file, the package itself or one AppImage entry, with the
  // old program's bits whatever the archive says, and built for here if it is ELF.
  EW_FUZZ_CHECK((st.st_mode & 07777) == 0755, "the new program did not get the old permission bits");
  if (static_cast<std::uintmax_t>(st.st_size) <= kReadLimit) {
    const std::string now = read_all(place.exe);
    if (gz) {
      bool found = false;
      for (const auto& e : appimage_entries(package)) found = found || e == now;
      EW_FUZZ_CHECK(found, "the new program is none of the archive's AppImage entries");
    } else {
      EW_FUZZ_CHECK(now == package, "the new program is not the package");
    }
    EW_FUZZ_CHECK(!starts_as_elf(now) || elf_for_here(now), "a program for another processor was installed");
  }
  place.reset();
  return 0;
}
