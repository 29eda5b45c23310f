#pragma once
// A package on its way to installation. It is written as it downloads into a private
// directory in the place the installation will use it, so the package is never held
// in memory and an AppImage needs no second copy: the staged file becomes the program.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "update/install/install.h"
#include "update/install/staging.h"

namespace ew {

// Why no location took a package: the installation's own text when none could be
// made or written, or the system's, for example "No space left on device", when
// the ones that could be made had no room for the announced size.
struct StagingRefusal {
  std::string text;
  bool out_of_space = false;
};

// What a staging file is asked to hold, and where not to look again.
struct StagingRequest {
  std::optional<std::uint64_t> size;    // reserved at once when announced
  std::size_t first_location = 0;       // the locations before it were tried already
  std::optional<dev_t> full_device;     // a file system that has run out of room
  bool require_program_fs = false;
};

class StagedPackage {
 public:
  // Makes the directory (0700) and the empty file in it (created exclusively, 0600)
  // for the package kind: "package.deb" or "package.rpm" in the first location that
  // can be made, written and hold the size; for an AppImage the new program, in such
  // a location on the executable's file system. An AppImage without one goes to the
  // first other location that can take it, so that the installation, after the
  // signature check, reports why it cannot proceed; with `require_program_fs` that
  // is the error at once.
  static std::expected<StagedPackage, StagingRefusal> create(const InstallOptions& options,
                                                             const StagingRequest& request = {});

  StagedPackage(StagedPackage&& other) noexcept;
  StagedPackage(const StagedPackage&) = delete;
  StagedPackage& operator=(const StagedPackage&) = delete;
  StagedPackage& operator=(StagedPackage&&) = delete;
  ~StagedPackage();

  // Makes room for `size` bytes before they arrive: the system's error (for a full
  // file system "No space left on device") instead of a failure half way.
  std::expected<void, std::string> reserve(std::uint64_t size);
  // Appends at the end; the system's error when a write fails.
  std::expected<void, std::string> append(std::span<const std::uint8_t> bytes);
  // Empties the file for a download that starts over, reserving `size` again.
  std::expected<void, std::string> rewind(std::optional<std::uint64_t> size);
  // The last failed write or reservation found the file system full.
  bool ran_out_of_space() const { return out_of_space_; }
  // Ends writing: trims any reservation beyond the bytes written and keeps the file
  // open read-only, so no writable descriptor is left on a future program.
  std::expected<void, std::string> seal();

  const std::filesystem::path& path() const { return file_; }
  const std::filesystem::path& location() const { return location_; }
  // Its place among the candidate locations, and its file system.
  std::size_t location_index() const { return location_index_; }
  dev_t device() const { return device_; }
  install_detail::TempDir& dir() { return dir_; }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // The directory shares the executable's file system, so a rename puts the file in place.
  bool on_program_fs() const { return on_program_fs_; }

 private:
  StagedPackage(install_detail::TempDir dir, std::filesystem::path location, std::size_t location_index,
                std::filesystem::path file, int fd, bool on_program_fs);

  install_detail::TempDir dir_;
  std::filesystem::path location_;
  std::filesystem::path file_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::size_t location_index_ = 0;
  dev_t device_ = 0;
  bool on_program_fs_ = false;
  bool out_of_space_ = false;
};

// ENOSPC, EDQUOT and EFBIG: this location is full, another may not be.
bool is_out_of_space(int err);

// Installs a package that has been staged, sealed and verified.
std::expected<void, std::string> install_staged(StagedPackage& package, const InstallOptions& options);

namespace install_detail {
// The first bytes of the staged file, enough for every package form test.
std::expected<std::vector<std::uint8_t>, std::string> read_head(const StagedPackage& package);
}  // namespace install_detail

}  // namespace ew
