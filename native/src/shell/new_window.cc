#include "shell/new_window.h"

#include "desktop_open/scheme_policy.h"
#include "platform/gobject_ptr.h"

namespace ew {

std::optional<std::string> decide_new_window(PageKind opener, std::string_view target_url) {
  if (opener == PageKind::Other) return std::nullopt;
  const std::string text(target_url);
  GUriPtr uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return std::nullopt;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  if (!scheme || !host || !*host) return std::nullopt;
  if (g_ascii_strcasecmp(scheme, "http") != 0 && g_ascii_strcasecmp(scheme, "https") != 0) return std::nullopt;
  // The engine hands over the address in normal form; it goes on unchanged.
  return text;
}

bool is_new_window_click(bool link_clicked, unsigned mouse_button) {
  return link_clicked && mouse_button == kMiddleButton;
}

std::optional<std::string> decide_posted_link(std::string_view committed_page, std::string_view script_page,
                                              std::string_view url, std::span<const std::string> official_origins) {
  const PageKind page = classify_page(committed_page, official_origins);
  if (page == PageKind::Other || classify_page(script_page, official_origins) != page) return std::nullopt;
  if (page == PageKind::Official && !same_web_origin(committed_page, script_page)) return std::nullopt;
  if (!in_open_scope(url)) return std::nullopt;
  return std::string(url);
}

}  // namespace ew
