#include <sys/stat.h>

#include <sodium.h>

#include "update/install/appimage_swap.h"
#include "update/install/install.h"
#include "update/install/privileged_tools.h"
#include "update/install/staged_package.h"
#include "update/install/staging.h"

namespace ew {
namespace {

using namespace install_detail;

std::expected<void, std::string> install_package(std::span<const std::uint8_t> package,
                                                 const InstallOptions& options,
                                                 const std::string& tool, const std::string& option,
                                                 const std::string& extension,
                                                 std::string_view dir_prefix) {
  std::optional<TempDir> dir;
  fs::path file;
  const InstallStepHook& hook = options.before_step;
  for (const fs::path& location : candidate_locations(options)) {
    if (before(hook, InstallStep::MakeTempDir, location)) continue;
    auto made = make_temp_dir(location, dir_prefix);
    if (!made) continue;
    if (before(hook, InstallStep::SetTempDirMode, made->path())) continue;
    if (::chmod(made->path().c_str(), 0700) != 0) continue;
    fs::path candidate = made->path() / ("package." + extension);
    if (!write_whole_file(candidate, package, 0600, hook, InstallStep::WritePackage, {})) continue;
    dir.emplace(std::move(*made));
    file = std::move(candidate);
    break;
  }
  if (!dir) return fail(kNoTempDir);
  return run_package_tool(tool, option, file.string(), hook);
}

}  // namespace

std::expected<void, std::string> install_update(std::span<const std::uint8_t> package,
                                                const InstallOptions& options) {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  switch (options.package_kind.value_or(PackageKind::AppImage)) {
    case PackageKind::Deb:
      if (!is_deb(package)) return fail(kInvalidFormat);
      return install_package(package, options, "dpkg", "-i", "deb", kDebDirPrefix);
    case PackageKind::Rpm:
      if (!is_rpm(package)) return fail(kInvalidFormat);
      return install_package(package, options, "rpm", "-U", "rpm", kRpmDirPrefix);
    case PackageKind::AppImage:
    case PackageKind::Pacman:
    case PackageKind::Msi:
    case PackageKind::Nsis:
      break;
  }
  // Bytes already in memory take the road of a download: staged next to the
  // program, then swapped in.
  struct stat exe_st {};
  if (::stat(options.executable_path.c_str(), &exe_st) != 0) return fail_errno(errno);
  if (!is_gzip(package) && !is_elf(package)) return fail(kInvalidFormat);
  StagingRequest request;
  request.require_program_fs = true;
  auto staged = StagedPackage::create(options, request);
  if (!staged) return std::unexpected(staged.error().text);
  if (auto r = staged->reserve(package.size()); !r) return r;
  if (auto r = staged->append(package); !r) return r;
  if (auto r = staged->seal(); !r) return r;
  return install_appimage(*staged, options);
}

std::expected<void, std::string> install_staged(StagedPackage& package, const InstallOptions& options) {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  const PackageKind kind = options.package_kind.value_or(PackageKind::AppImage);
  if (kind == PackageKind::Deb || kind == PackageKind::Rpm) {
    auto head = read_head(package);
    if (!head) return std::unexpected(head.error());
    const bool deb = kind == PackageKind::Deb;
    if (deb ? !is_deb(*head) : !is_rpm(*head)) return fail(kInvalidFormat);
    // The staged file is the package the tool gets.
    return run_package_tool(deb ? "dpkg" : "rpm", deb ? "-i" : "-U", package.path().string(),
                            options.before_step);
  }
  return install_appimage(package, options);
}

}  // namespace ew
