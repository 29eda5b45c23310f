#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "commands/capability.h"

#ifndef EW_STAMP_KIND
#define EW_STAMP_KIND EW_BINARY_DIR "/native/ew_stamp_kind"
#endif

namespace {

// A copy of this binary started with EW_CAPABILITY_PROBE prints what the command
// would answer and stops, so a stamped copy can be asked about itself.
[[maybe_unused]] const bool kProbeHandled = [] {
  if (std::getenv("EW_CAPABILITY_PROBE") == nullptr) return false;
  std::string answer = ew::current_update_capability().dump();
  std::fputs(answer.c_str(), stdout);
  std::fflush(stdout);
  _exit(0);
}();

}  // namespace

namespace ew {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json answer(bool supported, const char* mode, const char* kind) {
  return json{{"installKind", kind}, {"mode", mode}, {"supported", supported}};
}

TEST(UpdateCapability, FollowsAppImageThenMarker) {
  const json appimage = answer(true, "desktop", "linux-appimage");
  const json none = answer(false, "browser", "linux-package");
  struct Row {
    bool appimage;
    std::optional<PackageKind> kind;
    json expected;
  } rows[] = {
      {true, PackageKind::Deb, appimage},
      {true, PackageKind::Rpm, appimage},
      {true, PackageKind::Pacman, appimage},
      {true, std::nullopt, appimage},
      {false, PackageKind::Deb, answer(true, "desktop", "linux-deb")},
      {false, PackageKind::Rpm, answer(true, "desktop", "linux-rpm")},
      {false, PackageKind::AppImage, appimage},
      {false, PackageKind::Pacman, none},
      {false, PackageKind::Msi, none},
      {false, PackageKind::Nsis, none},
      {false, std::nullopt, none},
  };
  for (const auto& row : rows) {
    json got = update_capability(row.appimage, row.kind);
    EXPECT_EQ(got, row.expected) << row.appimage << " " << (row.kind ? static_cast<int>(*row.kind) : -1);
  }
  // Members are written in ascending key order.
  EXPECT_EQ(update_capability(false, PackageKind::Deb).dump(),
            R"({"installKind":"linux-deb","mode":"desktop","supported":true})");
}

class ScopedAppImage {
 public:
  ScopedAppImage() {
    if (const char* v = std::getenv("APPIMAGE")) saved_ = v;
  }
  ~ScopedAppImage() {
    if (saved_) setenv("APPIMAGE", saved_->c_str(), 1);
    else unsetenv("APPIMAGE");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(UpdateCapability, ReadsTheEnvironmentOnEveryCall) {
  ScopedAppImage guard;
  unsetenv("APPIMAGE");
  EXPECT_EQ(current_update_capability(), answer(false, "browser", "linux-package"));
  setenv("APPIMAGE", "", 1);  // presence alone counts
  EXPECT_EQ(current_update_capability(), answer(true, "desktop", "linux-appimage"));
  unsetenv("APPIMAGE");
  EXPECT_EQ(current_update_capability(), answer(false, "browser", "linux-package"));
}

std::string run_probe(const fs::path& binary, const char* appimage) {
  fs::path out = binary.parent_path() / "probe.json";
  std::string env = appimage ? std::string("APPIMAGE='") + appimage + "'" : std::string("-u APPIMAGE");
  std::string cmd = "env " + env + " EW_CAPABILITY_PROBE=1 '" + binary.string() + "' >'" +
                    out.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return "probe failed";
  std::ifstream in(out);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(UpdateCapability, StampedCopyOfThisBinaryAnswersFromItsMarker) {
  std::string tmpl = (fs::path(::testing::TempDir()) / "ew-capability-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  fs::path copy = dir / "client";
  fs::copy_file("/proc/self/exe", copy);

  EXPECT_EQ(run_probe(copy, nullptr), answer(false, "browser", "linux-package").dump());

  std::string stamp = std::string("'") + EW_STAMP_KIND + "' '" + copy.string() + "' RPM";
  ASSERT_EQ(std::system(stamp.c_str()), 0) << stamp;
  EXPECT_EQ(fs::file_size(copy), fs::file_size("/proc/self/exe"));
  EXPECT_EQ(run_probe(copy, nullptr), answer(true, "desktop", "linux-rpm").dump());
  EXPECT_EQ(run_probe(copy, ""), answer(true, "desktop", "linux-appimage").dump());

  stamp = std::string("'") + EW_STAMP_KIND + "' '" + copy.string() + "' PAC";
  ASSERT_EQ(std::system(stamp.c_str()), 0) << stamp;
  EXPECT_EQ(run_probe(copy, nullptr), answer(false, "browser", "linux-package").dump());

  fs::remove_all(dir);
}

}  // namespace
}  // namespace ew
