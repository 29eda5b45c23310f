/*
 * Checks secure_private_directory on real directories below a fresh temporary root, and
 * judge_private_directory on plain values. The first creates a directory or tightens it to 0700,
 * through a symbolic link too if the target passes, and otherwise returns an error text and leaves
 * the target as it was. The tests set up a path, make the call and read the mode back from disk.
 * Only root can give a directory to another user, so that row joins the disk tests only under
 * root.
 */
#include "platform/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace ew {
namespace {

namespace fs = std::filesystem;

// lstat does not follow links, so callers must pass the target to learn a linked directory's mode.
// A path that cannot be read gives 0, which matches no mode expected here, so a missing directory
// fails the comparison. The mask keeps the sticky and set-id bits, so a stray one would show as
// well.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable string, and
    // root_ is set only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "ew-private-dir-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PrivateDirTest, MakesOrTightensTheUsersOwnDirectory) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> before;
  };
  const Row rows[] = {
      {"missing, with missing parents", [](const fs::path&) {}},
      {"open to everyone", [](const fs::path& dir) {
         // The umask shapes the mode of a newly created directory, so chmod follows to fix the
         // starting mode exactly.
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0777);
       }},
      {"the engine's old 0755", [](const fs::path& dir) {
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0755);
       }},
      {"already private", [](const fs::path& dir) {
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0700);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's name is a path part of its own, which keeps rows apart. In the first row it and
    // "share" are both missing, so the call has to create them too.
    const fs::path dir = root_ / row.name / "share" / "emberwick";
    row.before(dir);
    auto made = secure_private_directory(dir);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(mode_of(dir), 0700u);
  }
  // New parents are private too, as the XDG rules ask.
  EXPECT_EQ(mode_of(root_ / "missing, with missing parents" / "share"), 0700u);
}

TEST_F(PrivateDirTest, FollowsALinkToADirectoryOnlyTheUserCanWrite) {
  struct Row {
    // Only write access for others rules out a linked target: 0750 lets the group read and is
    // accepted, then tightened to 0700 like the rest.
    const char* name;
    unsigned target_mode;
  } rows[] = {{"dotfile manager's 0755", 0755}, {"private already", 0700}, {"readable by the group", 0750}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path target = root_ / "disk" / row.name;
    fs::create_directories(target);
    ::chmod(target.c_str(), row.target_mode);
    const fs::path dir = root_ / "share" / row.name;
    fs::create_directories(dir.parent_path());
    fs::create_directory_symlink(target, dir);
    auto made = secure_private_directory(dir);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_TRUE(fs::is_symlink(dir)) << "the link stays the user's";
    // Read from the target, since mode_of on dir would give the mode of the link itself.
    EXPECT_EQ(mode_of(target), 0700u);
  }
}

TEST_F(PrivateDirTest, RefusesWhatIsNotTheUsersOwnDirectory) {
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  const fs::path group = root_ / "group";
  fs::create_directories(group);
  ::chmod(group.c_str(), 0770);
  const fs::path file = root_ / "a-file";
  std::ofstream(file) << "x";
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> before;
    // The reason alone; the full error is the path as it was passed in, a colon and this text.
    std::string why;
  };
  std::vector<Row> rows = {
      {"a link to a directory everyone can write",
       [&](const fs::path& dir) { fs::create_directory_symlink(shared, dir); },
       "is a symbolic link to a directory that others can write"},
      {"a link to a directory the group can write",
       [&](const fs::path& dir) { fs::create_directory_symlink(group, dir); },
       "is a symbolic link to a directory that others can write"},
      {"a link to a file", [&](const fs::path& dir) { fs::create_symlink(file, dir); },
       "is a symbolic link to something that is not a directory"},
      {"a dangling link", [&](const fs::path& dir) { fs::create_symlink(root_ / "nowhere", dir); },
       "is a symbolic link to nothing that opens: No such file or directory"},
      {"a file", [](const fs::path& dir) { std::ofstream(dir) << "x"; }, "is something that is not a directory"},
  };
  if (::geteuid() == 0) {
    rows.push_back({"another user's directory", [](const fs::path& dir) {
                      fs::create_directory(dir);
                      // A failed ASSERT in a lambda leaves only the lambda, so the row would still
                      // run to its checks after a failed chown.
                      ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
                      ::chmod(dir.c_str(), 0755);
                    },
                    "is a directory owned by user 4242, not by this user"});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = root_ / row.name;
    row.before(dir);
    auto made = secure_private_directory(dir);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), dir.string() + ": " + row.why);
  }
  // Nothing was changed through a link that was refused.
  EXPECT_EQ(mode_of(shared), 0777u);
  EXPECT_EQ(mode_of(group), 0770u);
  // Following the dangling link must not create its target.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  if (::geteuid() == 0) {
    // Even root, who could change the mode, leaves a refused directory at 0755.
    EXPECT_EQ(mode_of(root_ / "another user's directory"), 0755u);
  }
}

TEST(PrivateDirJudge, WhatIsFollowedAndWhatMakesTheRunForgetful) {
  // The user id is handed in, so ownership can be judged here without root and whoever runs the
  // test.
  const unsigned me = 1000;
  struct Row {
    const char* name;
    // In order: reached through a link, is a directory, owner, mode. Write access for others
    // matters only through a link: the user's own 0777 passes because it gets tightened, while a
    // linked 0775 fails, and the sticky bit in 01777 does not excuse it.
    FoundDirectory found;
    bool usable;
  } rows[] = {
      {"own directory, open to all (tightened)", {false, true, me, 0777}, true},
      {"link to own 0755", {true, true, me, 0755}, true},
      {"link to own 0700", {true, true, me, 0700}, true},
      {"link to own, group-writable", {true, true, me, 0775}, false},
      {"link to own, other-writable sticky", {true, true, me, 01777}, false},
      {"link to another user's", {true, true, 0, 0700}, false},
      {"another user's", {false, true, 0, 0700}, false},
      {"link to a file", {true, false, me, 0600}, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(judge_private_directory(row.found, me).has_value(), row.usable) << row.name;
  }
}

}  // namespace
}  // namespace ew
