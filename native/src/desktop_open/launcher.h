#pragma once
// Hands an address to the desktop so the user's default browser, mail program or
// telephony handler opens it outside the client's window.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop_open/open_text.h"

namespace ew {


// Where the Windows Subsystem for Linux probe looks; tests point it at fixtures.
struct WslProbePaths {
  std::string osrelease = "/proc/sys/kernel/osrelease";
  std::string version = "/proc/version";
  std::string dockerenv = "/.dockerenv";
  std::string cgroup = "/proc/self/cgroup";
};

// True when the kernel release texts name Microsoft and we are not in a Docker
// container (whose host kernel may be a WSL one).
bool detect_wsl(const WslProbePaths& paths = {});

// detect_wsl() of the real system, worked out by the first caller and kept.
bool running_under_wsl();

// One desktop program to try, found through PATH.
struct LaunchCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added for this process only
};

// Name of the variable that carries the target into the PowerShell script.
inline constexpr std::string_view kOpenTargetEnv = "EMBERWICK_OPEN_TARGET";

// The programs to try for `target`, in order. `wslenv` is the current WSLENV.
std::vector<LaunchCommand> launch_candidates(std::string_view target, bool wsl,
                                             std::optional<std::string_view> wslenv);

// `base` with `overrides` set: an entry of an overridden name left out, the overrides
// after the rest, in order.
std::vector<std::string> environment_with(const std::vector<std::string>& base,
                                          const std::vector<std::pair<std::string, std::string>>& overrides);

// Called once, from any thread, when no program an opening started runs any more.
using LaunchEnded = std::function<void()>;

// How long a desktop program may run before it counts as having taken the address.
inline constexpr std::chrono::milliseconds kLaunchGracePeriod{250};

// Tries each command until one takes the address: it exits 0, or is still running
// after `grace` (then a reaper thread collects it later). Otherwise the
// first "Launcher … failed with …" text, else the OS message of the last start failure.
// `ended` runs before the return, or from the reaper once the program it was handed ends.
// Each program gets `environment` with its command's own variables set.
std::expected<void, std::string> run_launchers(const std::vector<LaunchCommand>& candidates,
                                               const std::vector<std::string>& environment, LaunchEnded ended = {},
                                               std::chrono::milliseconds grace = kLaunchGracePeriod);

// Open `target` with the desktop's default handler, no program chosen. The desktop
// program gets `environment` (the one the client was started with, so nothing the
// client set for its own engine reaches the user's browser).
std::expected<void, std::string> open_url(std::string_view target, const std::vector<std::string>& environment,
                                          LaunchEnded ended = {});

// "xdg-open https://x" style rendering used in launcher failure texts.
std::string render_command_line(const LaunchCommand& command);

}  // namespace ew
