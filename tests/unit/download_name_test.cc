#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "desktop_open/folder_open.h"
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

TEST(DownloadName, TheUserIsToldTheFilesOwnNameElseTheServersElseTheAddresss) {
  struct Case {
    const char* file_name;
    const char* suggested;
    const char* uri;
    const char* expected;
  } cases[] = {
      // The destination may be "name (2).ext": that is the file the user finds.
      {"báo cáo (2).pdf", "báo cáo.pdf", "http://127.0.0.1:27801/files/r.pdf", "báo cáo (2).pdf"},
      // Failed before a destination was chosen.
      {"", "../../báo cáo.pdf", "http://127.0.0.1:27801/files/r.pdf", "báo cáo.pdf"},
      {"", "", "http://127.0.0.1:27801/files/b%C3%A1o%20c%C3%A1o.pdf?v=2#x", "báo cáo.pdf"},
      {"", "", "http://127.0.0.1:27801/", "download"},
      {"", "", "not a uri", "download"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_display_name(c.file_name, c.suggested, c.uri), c.expected) << c.uri;
  }
}

TEST(DownloadName, FinishedAndFailedAreToldAndACancelledOneIsNot) {
  EXPECT_EQ(download_note(DownloadEnd::Finished, "báo cáo.pdf", ""),
            (DownloadNote{"Đã tải xong", "báo cáo.pdf", true}));
  EXPECT_EQ(download_note(DownloadEnd::Failed, "cut.bin", "Connection terminated unexpectedly"),
            (DownloadNote{"Tải xuống thất bại", "cut.bin\nConnection terminated unexpectedly", false}));
  EXPECT_EQ(download_note(DownloadEnd::Failed, "cut.bin", ""), (DownloadNote{"Tải xuống thất bại", "cut.bin", false}));
  EXPECT_EQ(download_note(DownloadEnd::Cancelled, "cut.bin", "Download was cancelled"), std::nullopt);
}

TEST(DownloadName, AClickOpensTheFolderHoldingTheFile) {
  struct Case {
    const char* file;
    std::optional<std::string> folder;
  } cases[] = {
      {"/home/an/Tải xuống/báo cáo.pdf", "/home/an/Tải xuống"},
      {"/home/an/Downloads/../Tải xuống/./x.deb", "/home/an/Tải xuống"},
      {"/x.deb", "/"},
      // Never a folder made up from a relative path or a bare root.
      {"báo cáo.pdf", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(containing_folder(c.file), c.folder) << c.file;
}

}  // namespace
}  // namespace ew
