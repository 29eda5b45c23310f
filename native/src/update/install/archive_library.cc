#include "update/install/archive_library.h"

#include "platform/dynamic_symbol.h"

namespace ew {

std::expected<const ArchiveLibrary*, std::string> archive_library() {
  static const std::expected<ArchiveLibrary, std::string> loaded = open_library_table<ArchiveLibrary>(
      "libarchive.so.13", kArchiveLoadFailure, [](void* handle, ArchiveLibrary& lib) {
        return resolve_symbol(handle, "archive_read_new", lib.read_new) &&
               resolve_symbol(handle, "archive_read_free", lib.read_free) &&
               resolve_symbol(handle, "archive_read_support_filter_gzip", lib.support_filter_gzip) &&
               resolve_symbol(handle, "archive_read_support_format_tar", lib.support_format_tar) &&
               resolve_symbol(handle, "archive_read_open_fd", lib.open_fd) &&
               resolve_symbol(handle, "archive_read_next_header", lib.next_header) &&
               resolve_symbol(handle, "archive_read_data_block", lib.data_block) &&
               resolve_symbol(handle, "archive_error_string", lib.error_string) &&
               resolve_symbol(handle, "archive_entry_pathname", lib.entry_pathname) &&
               resolve_symbol(handle, "archive_entry_filetype", lib.entry_filetype) &&
               resolve_symbol(handle, "archive_entry_hardlink", lib.entry_hardlink) &&
               resolve_symbol(handle, "archive_entry_size_is_set", lib.entry_size_is_set) &&
               resolve_symbol(handle, "archive_entry_size", lib.entry_size) &&
               resolve_symbol(handle, "archive_entry_mtime_is_set", lib.entry_mtime_is_set) &&
               resolve_symbol(handle, "archive_entry_mtime", lib.entry_mtime) &&
               resolve_symbol(handle, "archive_entry_mtime_nsec", lib.entry_mtime_nsec);
      });
  return loaded_table(loaded);
}

}  // namespace ew
