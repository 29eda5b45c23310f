/*
 * Sorts page addresses into launcher, official or other by parsing them and comparing whole
 * origins, so paths and queries play no part. classify_page asks for the launcher first and then
 * matches the page's web_origin against the official entries; an address that yields no origin
 * ends as Other. The official list is built on first use and kept.
 */
#include "shell/page_requests/official_origins.h"

#include <algorithm>

#include "build_inputs.h"
#include "platform/gobject_ptr.h"
#include "schemes.h"

namespace ew {

bool is_launcher_page(std::string_view page_url) {
  const std::string text(page_url);
  GUriPtr uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  const int port = g_uri_get_port(uri.get());
  if (!scheme || !host) return false;

  const std::string asset_scheme(kAssetScheme);
  const std::string asset_host = asset_scheme + ".localhost";
  // GLib gives port -1 when the address names none, so the bare scheme matches only without a
  // port, while the ".localhost" forms below also accept their scheme's default port.
  if (g_ascii_strcasecmp(scheme, asset_scheme.c_str()) == 0)
    return g_ascii_strcasecmp(host, "localhost") == 0 && port == -1;
  if (g_ascii_strcasecmp(host, asset_host.c_str()) != 0) return false;
  if (g_ascii_strcasecmp(scheme, "http") == 0) return port == -1 || port == 80;
  if (g_ascii_strcasecmp(scheme, "https") == 0) return port == -1 || port == 443;
  return false;
}

std::string web_origin(std::string_view url) {
  const std::string text(url);
  GUriPtr uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri || !g_uri_get_host(uri.get()) || !*g_uri_get_host(uri.get())) return {};
  GCharPtr scheme(g_ascii_strdown(g_uri_get_scheme(uri.get()), -1));
  const std::string_view s = scheme.get();
  if (s != "http" && s != "https") return {};
  GCharPtr host(g_ascii_strdown(g_uri_get_host(uri.get()), -1));
  const std::string_view h = host.get();
  std::string origin = std::string(s) + "://";
  origin += h.find(':') != std::string_view::npos ? "[" + std::string(h) + "]" : std::string(h);
  const int port = g_uri_get_port(uri.get());
  if (port > 0 && !(s == "http" && port == 80) && !(s == "https" && port == 443)) {
    origin += ":" + std::to_string(port);
  }
  return origin;
}

bool same_page_origin(std::string_view a, std::string_view b) {
  // The launcher's forms count as one origin, although web_origin is empty for the bare scheme.
  if (is_launcher_page(a)) return is_launcher_page(b);
  const std::string origin = web_origin(a);
  // Two addresses without an origin must not pass as equal.
  return !origin.empty() && origin == web_origin(b);
}

const std::vector<std::string>& official_server_origins() {
  static const std::vector<std::string> origins = [] {
    std::vector<std::string> list;
    auto add = [&list](std::string_view url) {
      std::string origin = web_origin(url);
      if (!origin.empty() && std::ranges::find(list, origin) == list.end()) list.push_back(std::move(origin));
    };
    add(build::kDefaultServerUrl);
    for (std::string_view url : build::kFallbackServerUrls) add(url);
    return list;
  }();
  return origins;
}

PageKind classify_page(std::string_view page_url, std::span<const std::string> official_origins) {
  if (is_launcher_page(page_url)) return PageKind::Launcher;
  const std::string origin = web_origin(page_url);
  if (origin.empty()) return PageKind::Other;
  for (const auto& official : official_origins) {
    if (web_origin(official) == origin) return PageKind::Official;
  }
  return PageKind::Other;
}

}  // namespace ew
