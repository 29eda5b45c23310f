#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/gpu_guards.h"

namespace ew::gpu_guards {
namespace {

namespace fs = std::filesystem;

// A fake /proc/driver/nvidia and /dev/dri, as each case wants them.
class MachineFixture {
 public:
  MachineFixture() : root_(fs::temp_directory_path() / ("ew-gpu-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "dri");
    paths_.nvidia_version = root_ / "nvidia" / "version";
    paths_.dri_dir = root_ / "dri";
  }
  ~MachineFixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void nvidia() {
    fs::create_directories(root_ / "nvidia");
    std::ofstream(paths_.nvidia_version) << "NVRM version: NVIDIA UNIX x86_64 Kernel Module  550.54\n";
  }
  void dri_entry(const std::string& name) { std::ofstream(root_ / "dri" / name).put('\n'); }
  void no_dri_dir() { fs::remove_all(root_ / "dri"); }
  const ProbePaths& paths() const { return paths_; }

 private:
  fs::path root_;
  ProbePaths paths_;
};

EnvLookup lookup(const std::map<std::string, std::string>& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

const Setting kNoDmabuf{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"};
const Setting kNoCompositing{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"};
const Setting kNoToolkitGl{"GDK_GL", "disable"};

TEST(GpuGuards, ProbesDecideOnlyWhereTheyMatch) {
  struct Case {
    const char* name;
    bool nvidia;
    std::vector<std::string> dri;  // entries of the fake /dev/dri; "-" for no directory at all
    std::map<std::string, std::string> env;
    std::vector<Setting> expected;
  };
  const std::vector<Case> cases = {
      {"gpu, open driver: nothing changes", false, {"card0", "renderD128"}, {}, {}},
      {"second render node only", false, {"card1", "renderD129"}, {}, {}},
      {"nvidia proprietary", true, {"card0", "renderD128"}, {}, {kNoDmabuf}},
      {"no render node, only a display card", false, {"card0"}, {}, {kNoCompositing, kNoToolkitGl}},
      {"no /dev/dri at all", false, {"-"}, {}, {kNoCompositing, kNoToolkitGl}},
      {"nvidia without render node", true, {}, {}, {kNoDmabuf, kNoCompositing, kNoToolkitGl}},
      {"software GL forced", false, {"renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, {kNoCompositing, kNoToolkitGl}},
      {"software GL forced, word form", false, {"renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", "True"}},
       {kNoCompositing, kNoToolkitGl}},
      {"software GL switched off", false, {"renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, {}},
      {"user chose compositing, no render node", false, {}, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}, {}},
      {"user chose CPU painting, nvidia", true, {"renderD128"}, {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}, {}},
      {"user set the DMA-BUF variable empty", true, {"renderD128"}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", ""}}, {}},
      {"the toolkit's GL switch is no rendering choice", false, {}, {{"GDK_GL", "always"}},
       {kNoCompositing, kNoToolkitGl}},
      {"unrelated WebKit variable does not count", true, {"renderD128"}, {{"WEBKIT_INSPECTOR_SERVER", "x"}},
       {kNoDmabuf}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachineFixture machine;
    if (c.nvidia) machine.nvidia();
    for (const auto& entry : c.dri) {
      if (entry == "-") {
        machine.no_dri_dir();
      } else {
        machine.dri_entry(entry);
      }
    }
    EXPECT_EQ(decide(probe(machine.paths(), lookup(c.env))), c.expected);
  }
}

}  // namespace
}  // namespace ew::gpu_guards
