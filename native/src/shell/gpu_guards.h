#pragma once
// Rendering workarounds for known WebKitGTK trouble on some Linux machines.
// Each guard is decided from a few file probes, never from a GL context, and
// only takes effect as environment variables set before WebKit starts.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ew::gpu_guards {

// Where the probes look; tests point them at fixture files.
struct ProbePaths {
  std::filesystem::path nvidia_version = "/proc/driver/nvidia/version";
  std::filesystem::path dri_dir = "/dev/dri";
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct Facts {
  bool nvidia_proprietary = false;  // the proprietary kernel module is loaded
  bool render_node = false;         // a GPU render node (renderD*) exists
  bool software_gl_forced = false;  // Mesa was told to render in software
  bool user_rendering_setting = false;  // the user set a WebKit rendering variable
};

struct Setting {
  std::string name;
  std::string value;
  bool operator==(const Setting&) const = default;
};

// GTK's switch for its own GL support; not a rendering choice of the user's.
inline constexpr std::string_view kToolkitGlVariable = "GDK_GL";

// The WebKit variables that choose how pages are rendered; one set by the
// user means the user has chosen, and no guard applies.
const std::vector<std::string>& rendering_variables();

Facts probe(const ProbePaths& paths, const EnvLookup& env);

// The variables to set, in order; empty where nothing is known to go wrong.
std::vector<Setting> decide(const Facts& facts);

// Probes this machine and sets what decide() returns. Must run before GTK and
// WebKit start, while the process has a single thread (setenv is not thread-safe).
std::vector<Setting> apply();

}  // namespace ew::gpu_guards
