#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "desktop_open/folder_open.h"
#include "shell/desktop/download_name.h"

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

TEST(DownloadAdmission, APageNotOurOwnNeedsOnePressPerDownload) {
  using namespace std::chrono_literals;
  const DownloadClock::time_point t0 = DownloadClock::time_point{} + 1h;
  DownloadGestures gestures;
  // Official pages and the launcher keep their downloads, press or not.
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(gestures.admit(PageKind::Official, t0));
  EXPECT_TRUE(gestures.admit(PageKind::Launcher, t0));
  // A script's forty clicks without the user: none.
  int admitted = 0;
  for (int i = 0; i < 40; ++i) admitted += gestures.admit(PageKind::Other, t0 + i * 100ms);
  EXPECT_EQ(admitted, 0);
  // One press, one download; the official page's did not use it.
  gestures.pressed(t0 + 5s);
  EXPECT_TRUE(gestures.admit(PageKind::Official, t0 + 5s));
  EXPECT_TRUE(gestures.admit(PageKind::Other, t0 + 5100ms));
  EXPECT_FALSE(gestures.admit(PageKind::Other, t0 + 5200ms)) << "used up";
  // Two presses, two downloads; a press stands only for a while.
  gestures.pressed(t0 + 6s);
  gestures.pressed(t0 + 7s);
  EXPECT_TRUE(gestures.admit(PageKind::Other, t0 + 6s + DownloadGestures::kPressStandsFor));
  EXPECT_FALSE(gestures.admit(PageKind::Other, t0 + 7s + DownloadGestures::kPressStandsFor));
  // Held presses are bounded.
  for (std::size_t i = 0; i < 3 * DownloadGestures::kKept; ++i) gestures.pressed(t0 + 30s);
  int taken = 0;
  while (gestures.admit(PageKind::Other, t0 + 31s)) ++taken;
  EXPECT_EQ(taken, static_cast<int>(DownloadGestures::kKept));
}

TEST(DownloadNotices, ABurstIsToldThreeTimesThenOnce) {
  using namespace std::chrono_literals;
  const DownloadClock::time_point t0 = DownloadClock::time_point{} + 1h;
  DownloadNotices notices;
  EXPECT_FALSE(notices.summary_due().has_value());
  // Forty downloads ending 100 ms apart: three notifications, the rest held.
  int shown = 0;
  for (int i = 0; i < 40; ++i) shown += notices.ended(true, t0 + i * 100ms);
  EXPECT_EQ(shown, 3);
  const DownloadClock::time_point last = t0 + 3900ms;
  ASSERT_TRUE(notices.summary_due().has_value());
  // Due once the burst is quiet and the window has room: 10 s after the first.
  EXPECT_EQ(*notices.summary_due(), std::max(last + DownloadNotices::kQuiet, t0 + DownloadNotices::kWindow));
  EXPECT_EQ(notices.take_summary(t0 + 9s), 0u) << "not yet";
  EXPECT_EQ(notices.take_summary(*notices.summary_due()), 37u);
  EXPECT_FALSE(notices.summary_due().has_value());
  EXPECT_EQ(download_summary_title(37), "Đã tải xong 37 tệp");

  // The summary counts in the window: right after it, one more end has room.
  const DownloadClock::time_point t1 = t0 + 10s;
  EXPECT_TRUE(notices.ended(true, t1 + 100ms));
  EXPECT_FALSE(notices.ended(true, t1 + 150ms)) << "the third before, the summary and this one fill the window";
  EXPECT_FALSE(notices.ended(false, t1 + 200ms)) << "a failure is held too, not counted as a file";
  EXPECT_EQ(notices.take_summary(*notices.summary_due()), 1u);

  DownloadNotices failures;
  for (int i = 0; i < 5; ++i) failures.ended(false, t0 + i * 10ms);
  EXPECT_EQ(failures.take_summary(t0 + 1min), 0u) << "no file to tell of";

  // Three at a time with pauses: never held.
  DownloadNotices calm;
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(calm.ended(true, t0 + (i / 3) * 11s + i * 10ms)) << i;
}

}  // namespace
}  // namespace ew
