#include "update/curl_library.h"

#include "platform/dynamic_symbol.h"

namespace ew {

std::expected<CurlLibrary, std::string> load_curl_library(const char* soname) {
  // Never closed once loaded: libcurl keeps global state once initialised.
  return open_library_table<CurlLibrary>(soname, kCurlLoadFailure, [](void* handle, CurlLibrary& lib) {
    return resolve_symbol(handle, "curl_global_init", lib.global_init) &&
           resolve_symbol(handle, "curl_easy_init", lib.easy_init) &&
           resolve_symbol(handle, "curl_easy_setopt", lib.easy_setopt) &&
           resolve_symbol(handle, "curl_easy_perform", lib.easy_perform) &&
           resolve_symbol(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
           resolve_symbol(handle, "curl_easy_cleanup", lib.easy_cleanup) &&
           resolve_symbol(handle, "curl_easy_strerror", lib.easy_strerror) &&
           resolve_symbol(handle, "curl_easy_header", lib.easy_header) &&
           resolve_symbol(handle, "curl_slist_append", lib.slist_append) &&
           resolve_symbol(handle, "curl_slist_free_all", lib.slist_free_all) &&
           resolve_symbol(handle, "curl_url", lib.url) &&
           resolve_symbol(handle, "curl_url_set", lib.url_set) &&
           resolve_symbol(handle, "curl_url_get", lib.url_get) &&
           resolve_symbol(handle, "curl_url_cleanup", lib.url_cleanup) &&
           resolve_symbol(handle, "curl_url_strerror", lib.url_strerror) &&
           resolve_symbol(handle, "curl_free", lib.free);
  });
}

std::expected<const CurlLibrary*, std::string> curl_library() {
  // A local static is initialised once, other threads waiting for it.
  static const std::expected<CurlLibrary, std::string> loaded = load_curl_library("libcurl.so.4");
  return loaded_table(loaded);
}

}  // namespace ew
