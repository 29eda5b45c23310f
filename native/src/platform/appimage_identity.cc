#include "platform/appimage_identity.h"

#include <system_error>

#include "platform/environment.h"
#include "platform/executable_path.h"

namespace ew {
namespace {

// Strictly below `dir`, component by component (so /app is not inside /ap).
bool lies_inside(const std::filesystem::path& file, const std::filesystem::path& dir) {
  if (!file.is_absolute() || !dir.is_absolute()) return false;
  const std::filesystem::path f = file.lexically_normal(), d = dir.lexically_normal();
  auto fi = f.begin(), di = d.begin();
  for (; di != d.end() && !di->empty(); ++di, ++fi) {
    if (fi == f.end() || *fi != *di) return false;
  }
  return fi != f.end() && !fi->empty();
}

}  // namespace

std::optional<std::string> own_appimage(const std::optional<std::string>& appimage,
                                        const std::optional<std::string>& appdir,
                                        const std::optional<std::filesystem::path>& executable) {
  if (!appimage || !appdir || appdir->empty() || !executable) return std::nullopt;
  if (lies_inside(*executable, *appdir)) return appimage;
  // The executable's path has its links resolved; an APPDIR written with links is
  // resolved too before it is given up on.
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(*appdir, ec);
  if (!ec && lies_inside(*executable, resolved)) return appimage;
  return std::nullopt;
}

std::optional<std::string> own_appimage_from_environment() {
  const auto& exe = running_executable_path();
  return own_appimage(environment_variable("APPIMAGE"), environment_variable("APPDIR"),
                      exe ? std::optional<std::filesystem::path>(*exe) : std::nullopt);
}

}  // namespace ew
