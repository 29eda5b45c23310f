#pragma once
// libcurl, opened on first use: its dependency tree (TLS, SSH, LDAP, Kerberos ...)
// costs start-up time, and only an update check or download needs it.
#include <curl/curl.h>

#include <expected>
#include <string>
#include <string_view>

namespace ew {

inline constexpr std::string_view kCurlLoadFailure = "libcurl could not be loaded: ";

// The libcurl functions the updater calls, with their declared types (the
// variadic setopt and getinfo included).
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_header) easy_header = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// The process-wide table: libcurl.so.4 is opened once, by whichever thread asks
// first, and stays open. A failed load is remembered and reported to every caller
// as kCurlLoadFailure followed by the loader's text.
std::expected<const CurlLibrary*, std::string> curl_library();

// Opens `soname` and resolves the table afresh, nothing cached; on failure the
// library is closed again. curl_library() uses it with "libcurl.so.4".
std::expected<CurlLibrary, std::string> load_curl_library(const char* soname);

}  // namespace ew
