#include "shell/page_requests/new_window.h"

#include "desktop_open/scheme_policy.h"

namespace ew {

std::optional<std::string> decide_new_window(PageKind opener, std::string_view target_url) {
  if (opener == PageKind::Other) return std::nullopt;
  // Only an http(s) address with a host has a web origin.
  if (web_origin(target_url).empty()) return std::nullopt;
  // The engine hands over the address in normal form; it goes on unchanged.
  return std::string(target_url);
}

bool is_new_window_click(bool link_clicked, unsigned mouse_button) {
  return link_clicked && mouse_button == kMiddleButton;
}

std::optional<std::string> decide_posted_link(std::string_view committed_page, std::string_view script_page,
                                              std::string_view url, std::span<const std::string> official_origins) {
  const PageKind page = classify_page(committed_page, official_origins);
  if (page == PageKind::Other || classify_page(script_page, official_origins) != page) return std::nullopt;
  if (!same_page_origin(committed_page, script_page)) return std::nullopt;
  if (!in_open_scope(url)) return std::nullopt;
  return std::string(url);
}

}  // namespace ew
