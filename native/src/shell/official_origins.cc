#include "shell/official_origins.h"

#include <algorithm>

#include "build_inputs.h"
#include "platform/gobject_ptr.h"
#include "shell/permissions.h"

namespace ew {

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

bool same_web_origin(std::string_view a, std::string_view b) {
  const std::string left = web_origin(a);
  return !left.empty() && left == web_origin(b);
}

bool same_page_origin(std::string_view a, std::string_view b) {
  if (classify_origin(a) == OriginClass::Local) return classify_origin(b) == OriginClass::Local;
  return same_web_origin(a, b);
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
  if (classify_origin(page_url) == OriginClass::Local) return PageKind::Launcher;
  const std::string origin = web_origin(page_url);
  if (origin.empty()) return PageKind::Other;
  for (const auto& official : official_origins) {
    if (web_origin(official) == origin) return PageKind::Official;
  }
  return PageKind::Other;
}

}  // namespace ew
