#include "shell/startup.h"

namespace ew {

std::expected<WindowEntry, std::string> main_window_entry(const AppConfig& config) {
  if (config.windows.empty()) return std::unexpected(std::string(kMissingMainWindow));
  return config.windows.front();
}

}  // namespace ew
