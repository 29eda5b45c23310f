#pragma once
// Filling a table of function pointers from a library opened with dlopen.
#include <dlfcn.h>

namespace ew {

// Sets `slot` to the library's `name`; false, with `slot` untouched, when it has none.
template <typename Fn>
bool resolve_symbol(void* handle, const char* name, Fn& slot) {
  void* sym = dlsym(handle, name);
  if (!sym) return false;
  slot = reinterpret_cast<Fn>(sym);
  return true;
}

}  // namespace ew
