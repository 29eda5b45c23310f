#include "shell/gpu_guards.h"

#include <cstdlib>
#include <system_error>

#include "platform/environment.h"

namespace ew::gpu_guards {

namespace {

bool has_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// Mesa reads the variable as a boolean: "1", "true", "yes" (any case) are set.
bool truthy(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string v;
  for (char c : *value) v += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return v == "1" || v == "true" || v == "yes" || v == "y";
}

}  // namespace

const std::vector<std::string>& rendering_variables() {
  static const std::vector<std::string> names = {
      "WEBKIT_DISABLE_COMPOSITING_MODE",   "WEBKIT_FORCE_COMPOSITING_MODE",
      "WEBKIT_DISABLE_DMABUF_RENDERER",    "WEBKIT_FORCE_DMABUF_RENDERER",
      "WEBKIT_DMABUF_RENDERER_FORCE_SHM",  "WEBKIT_DMABUF_RENDERER_DISABLE_GBM",
      "WEBKIT_SKIA_ENABLE_CPU_RENDERING",  "WEBKIT_SKIA_CPU_PAINTING_THREADS",
      "WEBKIT_SKIA_GPU_PAINTING_THREADS",
  };
  return names;
}

Facts probe(const ProbePaths& paths, const EnvLookup& env) {
  Facts facts;
  std::error_code ec;
  facts.nvidia_proprietary = std::filesystem::exists(paths.nvidia_version, ec);
  facts.render_node = has_render_node(paths.dri_dir);
  facts.software_gl_forced = truthy(env("LIBGL_ALWAYS_SOFTWARE"));
  for (const auto& name : rendering_variables()) {
    if (env(name)) facts.user_rendering_setting = true;
  }
  return facts;
}

std::vector<Setting> decide(const Facts& facts) {
  std::vector<Setting> settings;
  if (facts.user_rendering_setting) return settings;
  // NVIDIA's proprietary driver: WebKit's DMA-BUF renderer gives blank or
  // flickering windows there. Can go once that driver works with it.
  if (facts.nvidia_proprietary) settings.push_back({"WEBKIT_DISABLE_DMABUF_RENDERER", "1"});
  // No GPU (a virtual machine, a headless display) or software GL forced:
  // accelerated compositing then runs on Mesa's software rasteriser, whose
  // first frame holds the UI thread, and the launcher's files served on it,
  // for up to a few hundred milliseconds, and costs over 100 MiB more memory.
  // Painting without compositing starts as fast and is half the size there.
  // Can go once the engine makes this choice by itself.
  if (!facts.render_node || facts.software_gl_forced) {
    settings.push_back({"WEBKIT_DISABLE_COMPOSITING_MODE", "1"});
    // Without compositing the window draws the page with cairo alone, so GTK's
    // own GL is never used; its probe at start loads the GL driver (software
    // Mesa with LLVM, about 40 ms) before the web process can be launched.
    settings.push_back({std::string(kToolkitGlVariable), "disable"});
  }
  return settings;
}

std::vector<Setting> apply() {
  Facts facts = probe(ProbePaths{}, environment_variable);
  auto settings = decide(facts);
  for (const auto& s : settings) ::setenv(s.name.c_str(), s.value.c_str(), 0);
  return settings;
}

}  // namespace ew::gpu_guards
