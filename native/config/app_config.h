#pragma once
// The built-in configuration record: everything the shell needs to start, fixed
// at build time. Read-only after start.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "asset_table.h"

namespace ew {

struct Rgba {
  std::uint8_t r, g, b, a;
};

struct WindowEntry {
  std::string label;
  bool create = true;  // whether the shell makes this window by itself
  std::string url;
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height, x, y;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool focus = true, focusable = true, visible = true, decorations = true, shadow = true;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool drag_drop_enabled = true;
  std::optional<Rgba> background_color;
  bool zoom_hotkeys_enabled = false, incognito = false, javascript_disabled = false;
  bool use_https_scheme = false;
  std::optional<std::string> user_agent, proxy_url, data_directory, parent, theme;
  std::optional<bool> devtools;
};

struct PackageInfo {
  std::string name, version, authors, description, package_name;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  std::vector<WindowEntry> windows;
  std::string csp;  // the policy for the client's own pages, before script hashes
  bool global_page_interface = true;
  std::vector<std::string> bundle_icons;
  const unsigned char* window_icon_rgba = nullptr;  // 32 x 32, 8-bit RGBA
  int window_icon_size = 32;
  nlohmann::json plugins;  // extension settings by name; "updater" holds endpoints and pubkey
  const AssetTable* assets = nullptr;
};

// Built once on first use from the build inputs.
const AppConfig& builtin_config();

// The 482-character policy for the given asset and IPC scheme names.
std::string content_security_policy(const std::string& asset_scheme, const std::string& ipc_scheme);

extern const unsigned char kWindowIconRgba[4096];

}  // namespace ew
