#pragma once
// Filling a table of function pointers from a library opened with dlopen.
#include <dlfcn.h>

#include <expected>
#include <string>
#include <string_view>

namespace ew {

// Sets `slot` to the library's `name`; false, with `slot` untouched, when it has none.
template <typename Fn>
bool resolve_symbol(void* handle, const char* name, Fn& slot) {
  void* sym = dlsym(handle, name);
  if (!sym) return false;
  slot = reinterpret_cast<Fn>(sym);
  return true;
}

// Opens `soname` for good and lets `fill(handle, table)` resolve the table. When the
// library or one of its functions is missing, the library is closed again and the
// text is `failure` followed by the loader's own.
template <typename Table, typename Fill>
std::expected<Table, std::string> open_library_table(const char* soname, std::string_view failure, Fill&& fill) {
  auto loader_text = [failure] {
    const char* why = dlerror();
    return std::string(failure) + (why ? why : "unknown error");
  };
  dlerror();  // drop a stale text so the one reported is this load's
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(loader_text());
  Table table;
  if (!fill(handle, table)) {
    std::string text = loader_text();
    dlclose(handle);
    return std::unexpected(std::move(text));
  }
  return table;
}

// The caller's view of a process-wide table kept in a function-local static:
// the table itself, or its load's text.
template <typename Table>
std::expected<const Table*, std::string> loaded_table(const std::expected<Table, std::string>& loaded) {
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace ew
