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

// The steps of an installation, in the order they can run. `path` names what the step
// works on: a location, the temporary directory, a file, or the program it starts.
enum class InstallStep {
  MakeTempDir,        // in the candidate location
  SetTempDirMode,     // the temporary directory
  ReadProgramMode,    // the executable path
  WriteProgram,       // the staged new program, written or unpacked
  SetProgramMode,     // the staged program: permission bits and time
  SyncProgram,        // the staged program
  LinkBackup,         // the backup, as a hard link of the executable
  ExchangeIntoPlace,  // the executable path, swapped with the staged program
  MoveToBackup,       // the backup, by rename: the last resort
  PutInPlace,         // the executable path
  Restore,            // the executable path, after a failed PutInPlace
  KeepProgram,        // the replaced program, renamed to its kept name beside the new one
  SyncProgramDir,     // the executable's directory
  WritePackage,       // package.deb or package.rpm
  RunPkexec,          // "pkexec"
  AskZenity,          // "zenity"
  AskKdialog,         // "kdialog"
  RunSudoWithPassword,  // "sudo", validating the password
  RunSudoNoPrompt,    // "sudo -n", running the package tool
  RunSudo,            // "sudo"
};

// Called before each step: an errno value makes the step fail as if the system had
// refused it, 0 lets it run. Tests inject faults with it.
using InstallStepHook = std::function<int(InstallStep step, const std::filesystem::path& path)>;

struct InstallOptions {
  // The file an AppImage installation replaces.
  std::filesystem::path executable_path;
  // From the executable's marker; Debian and RPM use the package tool, anything else
  // replaces the executable in place.
  std::optional<PackageKind> package_kind;
  // Reads TMPDIR, XDG_CACHE_HOME and HOME; the process environment when empty.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Empty outside tests.
  InstallStepHook before_step;
};

// Installs a verified package. Blocks while the package tool or a password dialog runs.
std::expected<void, std::string> install_update(std::span<const std::uint8_t> package,
                                                const InstallOptions& options);

}  // namespace ew
