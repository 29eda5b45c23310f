#include "shell/startup.h"

#include <glib.h>

namespace ew {

std::expected<WindowEntry, std::string> main_window_entry(const AppConfig& config) {
  if (config.windows.empty()) return std::unexpected(std::string(kMissingMainWindow));
  return config.windows.front();
}

std::string window_background_css(const Rgba& color) {
  char alpha[G_ASCII_DTOSTR_BUF_SIZE];
  g_ascii_formatd(alpha, sizeof alpha, "%.4f", color.a / 255.0);
  return "window { background-color: rgba(" + std::to_string(color.r) + "," + std::to_string(color.g) + "," +
         std::to_string(color.b) + "," + alpha + "); }";
}

}  // namespace ew
