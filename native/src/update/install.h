#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "update/package_kind.h"

namespace ew {

struct InstallOptions {
  // The file an AppImage installation replaces.
  std::filesystem::path executable_path;
  // From the executable's marker; Debian and RPM use the package tool, anything else
  // replaces the executable in place.
  std::optional<PackageKind> package_kind;
  // Reads TMPDIR, XDG_CACHE_HOME and HOME; the process environment when empty.
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

// Installs a verified package. Blocks while the package tool or a password dialog runs.
std::expected<void, std::string> install_update(std::span<const std::uint8_t> package,
                                                const InstallOptions& options);

// rename(2) as the AppImage swap uses it: 0 or an errno value. Tests pass one that
// fails at a chosen step to reach the restore path.
using RenameFn = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::expected<void, std::string> install_update(std::span<const std::uint8_t> package,
                                                const InstallOptions& options,
                                                const RenameFn& rename);

}  // namespace ew
