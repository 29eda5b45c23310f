// Writes the launcher files exactly as the client serves them into a folder, so
// the baseline browsers load the same bytes over loopback http.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "asset_table.h"
#include "shell/asset_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  for (const auto& entry : ew::kLauncherAssets.entries) {
    auto body = ew::lookup_asset(ew::kLauncherAssets, entry.key);
    if (!body) {
      std::fprintf(stderr, "cannot decompress %.*s\n", static_cast<int>(entry.key.size()), entry.key.data());
      return 1;
    }
    std::ofstream file(out / entry.key.substr(1), std::ios::binary);
    file.write(body->data(), static_cast<std::streamsize>(body->size()));
    if (!file) return 1;
  }
  return 0;
}
