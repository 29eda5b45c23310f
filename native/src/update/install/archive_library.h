#pragma once
// libarchive, opened on first use: only an AppImage update packed as a tarball reads
// one, and linking it (with libacl) costs every start its loading.
#include <archive.h>
#include <archive_entry.h>

#include <expected>
#include <string>
#include <string_view>

namespace ew {

inline constexpr std::string_view kArchiveLoadFailure = "libarchive could not be loaded: ";

// The libarchive functions the AppImage swap calls, with their declared types.
struct ArchiveLibrary {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_filter_gzip) support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) support_format_tar = nullptr;
  decltype(&::archive_read_open_fd) open_fd = nullptr;
  decltype(&::archive_read_next_header) next_header = nullptr;
  decltype(&::archive_read_data_block) data_block = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_mtime_is_set) entry_mtime_is_set = nullptr;
  decltype(&::archive_entry_mtime) entry_mtime = nullptr;
  decltype(&::archive_entry_mtime_nsec) entry_mtime_nsec = nullptr;
};

// The process-wide table: libarchive.so.13 is opened once, by whichever thread asks
// first, and stays open; a failed load is reported to every caller as
// kArchiveLoadFailure followed by the loader's text.
std::expected<const ArchiveLibrary*, std::string> archive_library();

}  // namespace ew
