#pragma once
// Replaces the AppImage at the executable path with a verified ELF program or the
// AppImage entry of a gzip tar archive, keeping a whole program at the path throughout.
// The replaced program stays beside the new one (kept_program.h) until a start of the
// new one removes it, or puts it back.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "update/install/install.h"
#include "update/install/staged_package.h"

namespace ew::install_detail {

std::expected<void, std::string> install_appimage(StagedPackage& package, const InstallOptions& options);

}  // namespace ew::install_detail
