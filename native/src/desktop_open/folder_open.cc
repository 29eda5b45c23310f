#include "desktop_open/folder_open.h"

#include "desktop_open/open_queue.h"

namespace ew {

std::optional<std::string> containing_folder(const std::filesystem::path& file) {
  if (!file.is_absolute()) return std::nullopt;
  const std::filesystem::path normal = file.lexically_normal();
  if (!normal.has_filename()) return std::nullopt;
  return normal.parent_path().string();
}

bool open_containing_folder(const std::filesystem::path& file) {
  auto folder = containing_folder(file);
  // The user's click on the client's own notification: never held back by what pages open.
  return folder && desktop_open_queue().submit(OpenLane::Own, std::move(*folder), nullptr);
}

}  // namespace ew
