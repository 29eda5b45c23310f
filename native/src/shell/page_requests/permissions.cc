#include "shell/page_requests/permissions.h"

#include <algorithm>
#include <span>

namespace ew {
namespace {

constexpr std::string_view kMainWindow = "main";


// Granted to the launcher page in the main window. It needs only these; the
// updater's operations and opening files by path are deliberately absent.
constexpr std::string_view kGrantedOperations[] = {
    "event|listen",
    "event|unlisten",
    "browser|open_url",
};

bool contains(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

}  // namespace

std::expected<void, std::string> admit(std::string_view command, PageKind caller, std::string_view window_label) {
  // The client's own commands carry no group. Any such name is admitted for the
  // launcher page; the dispatcher then answers unknown names with "not found".
  if (command.find('|') == std::string_view::npos) {
    if (caller == PageKind::Launcher) return {};
    return std::unexpected(refusal(command));
  }
  if (contains(kGrantedOperations, command) && caller == PageKind::Launcher && window_label == kMainWindow) return {};
  return std::unexpected(refusal(command));
}

}  // namespace ew
