#pragma once
// The launcher files compiled into the program: one brotli stream per file.
#include <cstddef>
#include <span>
#include <string_view>

namespace ew {

struct AssetEntry {
  std::string_view key;  // "/index.html"
  const unsigned char* data;
  std::size_t size;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  // "'sha256-…'" sources for every .js/.mjs asset, applied to every document.
  std::span<const std::string_view> script_hashes;
};

// Generated at build time from ui/ (asset_table.cc in the build tree).
extern const AssetTable kLauncherAssets;

}  // namespace ew
