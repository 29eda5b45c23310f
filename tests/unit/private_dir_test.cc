/*
 * Runs secure_private_directory on real directories inside a fresh temporary tree. Each row has a
 * callback that prepares one path, the function is called on it, and the mode is read back or the
 * error text compared. The user's own directory must end up as 0700, made if missing; links, files
 * and directories of another user must be refused and left as they were.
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

// lstat describes a link itself and not its target. The mask removes the file type but keeps the
// setuid, setgid and sticky bits, so 040700 becomes 0700 and a stray special bit would fail the
// comparison. A path that cannot be read gives 0, which no test expects.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string, and root_ can be set only
    // after the call.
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
         // The mode of a newly created directory depends on the umask; the chmod afterwards makes
         // the starting mode exact.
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
    // The row's name is part of the path, so rows cannot affect each other. In the first row,
    // everything below root_ is missing, which the parent check after the loop relies on.
    const fs::path dir = root_ / row.name / "share" / "emberwick";
    row.before(dir);
    auto made = secure_private_directory(dir);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(mode_of(dir), 0700u);
  }
  // New parents are private too, as the XDG rules ask.
  EXPECT_EQ(mode_of(root_ / "missing, with missing parents" / "share"), 0700u);
}

TEST_F(PrivateDirTest, RefusesWhatIsNotTheUsersOwnDirectory) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> before;
    std::string why;
  };
  std::vector<Row> rows = {
      {"a link to a directory", [&](const fs::path& dir) { fs::create_directory_symlink(elsewhere, dir); },
       "is a symbolic link"},
      {"a dangling link", [&](const fs::path& dir) { fs::create_symlink(root_ / "nowhere", dir); },
       "is a symbolic link"},
      {"a file", [](const fs::path& dir) { std::ofstream(dir) << "x"; }, "Not a directory"},
  };
  // Giving a directory to another user takes root, so this row exists only in such a run; that is
  // why the rows are in a vector.
  if (::geteuid() == 0) {
    rows.push_back({"another user's directory", [](const fs::path& dir) {
                      fs::create_directory(dir);
                      ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
                      ::chmod(dir.c_str(), 0755);
                    },
                    "is owned by user 4242, not by this user"});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The path sits directly under root_, so its parent exists and the refusal can only concern
    // the last component.
    const fs::path dir = root_ / row.name;
    row.before(dir);
    auto made = secure_private_directory(dir);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), dir.string() + ": " + row.why);
  }
  // Nothing was changed through the link.
  EXPECT_EQ(mode_of(elsewhere), 0755u);
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  if (::geteuid() == 0) {
    // Root would be able to change this mode, so finding 0755 shows that ownership is checked
    // before anything is tightened.
    EXPECT_EQ(mode_of(root_ / "another user's directory"), 0755u);
  }
}

}  // namespace
}  // namespace ew
