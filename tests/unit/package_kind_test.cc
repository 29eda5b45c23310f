/*
 * Tests the package-kind marker, a 24-byte prefix followed by a three-letter code, from both
 * sides. The PackageMarker tests parse markers in memory and read the one built into this binary.
 * The StampTool tests run the stamping program as a separate process on small files in a temporary
 * folder, then compare its exit status, its stderr and the bytes left on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "update/package_kind.h"
#include "update/package_marker.h"

#ifndef EW_STAMP_KIND
// Joined to the path by literal concatenation, so EW_BINARY_DIR must be a string literal; a build
// may define EW_STAMP_KIND itself instead.
#define EW_STAMP_KIND EW_BINARY_DIR "/native/ew_stamp_kind"
#endif

namespace ew {
namespace {

namespace fs = std::filesystem;

TEST(PackageMarker, ParsesOnlyTheSixCodesBehindTheExactPrefix) {
  const std::string prefix = package_marker_prefix();
  // The row lengths below and the offsets in the StampTool tests count on 24 bytes.
  ASSERT_EQ(prefix.size(), 24u);
  struct Row {
    std::string marker;
    std::optional<PackageKind> kind;
  } rows[] = {
      {prefix + "DEB", PackageKind::Deb},
      {prefix + "RPM", PackageKind::Rpm},
      {prefix + "APP", PackageKind::AppImage},
      {prefix + "PAC", PackageKind::Pacman},
      {prefix + "MSI", PackageKind::Msi},
      {prefix + "NSS", PackageKind::Nsis},
      {prefix + "deb", std::nullopt},  // codes are case-sensitive
      {prefix + "XXX", std::nullopt},
      {prefix + "DE", std::nullopt},     // 26 bytes
      {prefix + "DEBX", std::nullopt},   // 28 bytes
      {std::string(prefix.size(), 'A') + "DEB", std::nullopt},
      {"X" + prefix.substr(1) + "DEB", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_package_marker(row.marker), row.kind) << row.marker;
  }
}

// Holds only while the test binary itself has not been stamped.
TEST(PackageMarker, UnstampedBuildReadsAsNone) {
  std::string bytes = package_marker_bytes();
  ASSERT_EQ(bytes.size(), 27u);
  EXPECT_EQ(bytes.substr(0, 24), package_marker_prefix());
  EXPECT_EQ(read_package_kind(), std::nullopt);
}

class StampTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "ew-stamp-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so the template is a mutable string and
    // holds the real folder name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the tool starts.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Runs the tool; returns its exit status and leaves stderr in `message`.
  int stamp(const fs::path& file, const std::string& code, std::string& message) {
    fs::path err = dir_ / "stderr.txt";
    // Single quotes keep spaces in paths intact, but neither the paths nor the code may contain a
    // single quote.
    std::string cmd = std::string("'") + EW_STAMP_KIND + "' '" + file.string() + "' '" + code +
                      "' 2>'" + err.string() + "'";
    int status = std::system(cmd.c_str());
    message = read(err);
    // system() returns a wait status, not an exit code; -1 matches neither the 0 nor the 1 the
    // tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
};

TEST_F(StampTool, WritesTheCodeInPlace) {
  const std::string prefix = package_marker_prefix();
  // The explicit lengths keep the embedded NUL bytes, and the split literal stops the hex escape
  // from swallowing the E. With 6 bytes ahead of the 24-byte prefix, the code sits at 30 to 32 and
  // the tail starts at 33.
  const std::string before = std::string("\x7f" "ELF\0\1", 6) + prefix + "XXX" + std::string("\0tail", 5);
  fs::path file = write("app", before);
  std::string message;
  ASSERT_EQ(stamp(file, "RPM", message), 0) << message;
  std::string after = read(file);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(6 + 24, 3), "RPM");
  EXPECT_EQ(after.substr(0, 6 + 24), before.substr(0, 6 + 24));
  EXPECT_EQ(after.substr(6 + 27), before.substr(6 + 27));
  // A stamped file can be stamped again.
  ASSERT_EQ(stamp(file, "DEB", message), 0) << message;
  EXPECT_EQ(read(file).substr(6 + 24, 3), "DEB");
}

TEST_F(StampTool, RefusesAndLeavesTheFileAlone) {
  const std::string prefix = package_marker_prefix();
  struct Row {
    std::string content;
    std::string code;
    std::string message_part;
  } rows[] = {
      {"no marker in here", "DEB", "no package-kind marker"},
      {prefix + "XXX" + prefix + "XXX", "DEB", "more than one package-kind marker"},
      {prefix + "XXX", "deb", "unknown package code \"deb\""},
      {prefix + "XXX", "XXX", "unknown package code"},
      {prefix + "XXX", "DEBS", "unknown package code"},
      {"abc" + prefix + "X", "DEB", "truncated"},
  };
  // Each row rewrites the same file from scratch. The last one holds 3 + 24 + 1 = 28 bytes,
  // leaving one byte where the three-letter code needs room.
  for (const auto& row : rows) {
    fs::path file = write("app", row.content);
    std::string message;
    // A refusal is the tool's own exit 1, not a crash or a sanitizer abort.
    EXPECT_EQ(stamp(file, row.code, message), 1) << row.content << ": " << message;
    EXPECT_NE(message.find(row.message_part), std::string::npos) << message;
    // The content must match even after a refusal, so the tool has to finish its checks before it
    // writes.
    EXPECT_EQ(read(file), row.content);
  }
  std::string message;
  EXPECT_EQ(stamp(dir_ / "missing", "DEB", message), 1);
  EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
}

}  // namespace
}  // namespace ew
