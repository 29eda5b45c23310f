#include <gtest/gtest.h>

#include <set>

#include "shell/download_name.h"

namespace ew {
namespace {

TEST(DownloadName, SuggestedNamesAreReducedToPlainFileNames) {
  struct Case {
    const char* suggested;
    const char* expected;
  } cases[] = {
      {"Emberwick-1.2.0.AppImage", "Emberwick-1.2.0.AppImage"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\evil.exe", "evil.exe"},
      {"..", "download"},
      {"", "download"},
      {"...hidden", "hidden"},
      {"tab\tand\nnewline.txt", "tabandnewline.txt"},
      {"ghi chú.txt", "ghi chú.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_download_name(c.suggested), c.expected) << c.suggested;
}

TEST(DownloadName, ExistingFilesAreNeverOverwritten) {
  std::set<std::filesystem::path> taken = {"/d/setup.deb", "/d/setup (2).deb"};
  auto exists = [&](const std::filesystem::path& p) { return taken.contains(p); };
  EXPECT_EQ(choose_download_path("/d", "setup.deb", exists), "/d/setup (3).deb");
  EXPECT_EQ(choose_download_path("/d", "other.deb", exists), "/d/other.deb");
  EXPECT_EQ(choose_download_path("/d", "../setup.deb", exists), "/d/setup (3).deb");
}

}  // namespace
}  // namespace ew
