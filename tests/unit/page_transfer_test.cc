/*
 * Checks the rules for passing pasted and dropped content to a page: which keys paste, which
 * clipboard format is taken as the image, which files fit and how soon after a gesture a transfer
 * must come. The functions do not depend on one another and work on plain values, so the tests
 * need no window or clipboard.
 */
#include "shell/desktop/page_transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ew {
namespace {

TEST(PageTransfer, PasteKeys) {
  struct Case {
    KeyPress key;
    bool paste;
  };
  // The third value is Ctrl and the fourth Shift. The second and the fifth each spoil a Ctrl+V
  // that would otherwise paste.
  const Case cases[] = {
      {{'v', false, true}, true},
      {{'V', false, true, true}, true},
      {{kKeyInsert, false, false, true}, true},
      {{kKeyPadInsert, false, false, true}, true},
      {{'v'}, false},
      {{kKeyInsert}, false},
      {{kKeyInsert, false, true}, false},  // Ctrl+Insert copies
      {{'v', true, true}, false},
      {{'v', false, true, false, true}, false},
      {{'c', false, true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_paste_key(c.key), c.paste) << c.key.keyval;
}

TEST(PageTransfer, TheImageTargetByPreference) {
  // Preference beats the order offered: image/bmp stands first, yet image/png is taken.
  const std::vector<std::string> screenshot{"TARGETS", "TIMESTAMP", "image/bmp", "image/png", "image/jpeg"};
  EXPECT_EQ(paste_image_target(screenshot), "image/png");
  const std::vector<std::string> photo{"image/jpeg", "text/plain"};
  EXPECT_EQ(paste_image_target(photo), "image/jpeg");
  const std::vector<std::string> text{"UTF8_STRING", "text/plain", "text/html", "image/svg+xml"};
  EXPECT_EQ(paste_image_target(text), std::nullopt);
  EXPECT_EQ(paste_image_target({}), std::nullopt);
  EXPECT_EQ(pasted_file_name("image/png"), "image.png");
  EXPECT_EQ(pasted_file_name("image/jpeg"), "image.jpg");
  EXPECT_EQ(pasted_file_name("image/x-unknown"), "image");
}

TEST(PageTransfer, DroppedFilesWithinTheLimits) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  // Results are positions in this list. A folder or a file too large is passed over without ending
  // the scan, so b.pdf after the 40 MiB file is still taken.
  const std::vector<FileSeen> files{
      {"a.png", 10 * MiB, true},  {"folder", 0, false},       {"big.iso", 40 * MiB, true},
      {"b.pdf", 20 * MiB, true},  {"c.txt", 3 * MiB, true},   {"empty", 0, true},
  };
  // 10 + 20 fit, then 3 would pass the 32 MiB; the empty file still fits.
  EXPECT_EQ(files_to_hand_over(files), (std::vector<std::size_t>{0, 3, 5}));
  // The limit itself is allowed: x fills it exactly, and one more byte is too much.
  const std::vector<FileSeen> exact{{"x", kTransferBytesLimit, true}, {"y", 1, true}};
  EXPECT_EQ(files_to_hand_over(exact), (std::vector<std::size_t>{0}));
  std::vector<FileSeen> many(kDropFilesLimit + 5, FileSeen{"f", 1, true});
  EXPECT_EQ(files_to_hand_over(many).size(), kDropFilesLimit);
  EXPECT_TRUE(files_to_hand_over({}).empty());
}

TEST(PageTransfer, OnlySoonAfterTheUsersGesture) {
  using namespace std::chrono_literals;
  // Both ends of the window count as inside; a request dated before the gesture does not.
  const auto t = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_TRUE(follows_gesture(t, t));
  EXPECT_TRUE(follows_gesture(t, t + kGestureWindow));
  EXPECT_FALSE(follows_gesture(t, t + kGestureWindow + 1ms));
  EXPECT_FALSE(follows_gesture(t, t - 1ms));
  EXPECT_FALSE(follows_gesture(std::nullopt, t));
}

}  // namespace
}  // namespace ew
