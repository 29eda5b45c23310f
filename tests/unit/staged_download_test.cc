// Downloads that go to disk as they arrive: where the staged file lives, what is left
// after each way a download can end, and that the program changes only after a
// signature that holds.
#include "update/updater.h"

#include "install_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <new>
#include <stdexcept>

#include "../fixtures/update/scripted_server.h"
#include "../fixtures/update/signing.h"

namespace ew {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::ScriptedServer;
using test::entries_of;
using test::kept_beside;
using test::file;
using test::make_tar_gz;

const std::string kOld = testing_support::fake_elf(4096, 'o');
constexpr unsigned kOldMode = 0751;
constexpr unsigned kEntryMode = 0777;  // the new program keeps the old one's bits all the same

// A scratch tree: app/ holds the program, tmp/ and cache/ are the first two staging
// locations; `base` may be a small tmpfs.
class StagedDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::make_temp_dir("ew-staged-download");
    fs::create_directory(root_ / "key");
    key_ = std::make_unique<testing_support::SigningKey>(root_ / "key");
    use_locations(root_, root_);
  }
  void TearDown() override {
    small_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // tmp/ under tmp_base, app/ and cache/ under base.
  void use_locations(const fs::path& base, const fs::path& tmp_base) {
    exe_ = base / "app" / "Emberwick.AppImage";
    tmp_ = tmp_base / "tmp";
    cache_ = base / "cache";
    for (const fs::path& d : {exe_.parent_path(), tmp_, cache_}) fs::create_directories(d);
    reset();
  }
  void reset() const {
    for (const fs::path& d : {tmp_, cache_, exe_.parent_path()})
      for (const auto& e : fs::directory_iterator(d)) fs::remove_all(e.path());
    test::write_file(exe_, kOld, kOldMode);
  }

  std::vector<std::string> leftovers() const { return test::leftovers(tmp_, cache_, exe_); }

  // "old", "new" (the given bytes and mode) or what else is there.
  std::string program_state(const std::string& fresh, unsigned fresh_mode) const {
    struct stat st {};
    if (::lstat(exe_.c_str(), &st) != 0) return "missing";
    const std::string data = test::read_file(exe_);
    const unsigned mode = st.st_mode & 07777;
    if (data == kOld && mode == kOldMode) return "old";
    if (data == fresh && mode == fresh_mode) return "new";
    return "other: " + std::to_string(data.size()) + " bytes, mode " + std::to_string(mode);
  }

  Updater updater(const std::string& endpoint, PackageKind kind) const {
    UpdaterSettings settings;
    settings.pubkey = key_->pubkey_b64();
    settings.insecure_transport = true;
    UpdaterBuilder b(settings, "1.1.3");
    EXPECT_TRUE(b.endpoints({endpoint}).has_value());
    std::map<std::string, std::string> env{{"TMPDIR", tmp_.string()},
                                           {"XDG_CACHE_HOME", cache_.string()},
                                           {"HOME", (root_ / "home").string()}};
    b.executable_path(exe_).package_kind(kind).request_timeout(std::chrono::seconds(60));
    b.retry_pauses(std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(1)));
    b.getenv([env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    return b.build().value();
  }

  struct Seen {
    std::uint64_t bytes = 0;
    int chunks = 0;
    int verified = 0;
    std::vector<std::string> staged_in;  // staging directories seen during the download
  };

  // The package tool's log and what it was given, with PATH holding only the fakes.
  struct FakeTool {
    fs::path log;
    test::ScopedEnv env;
  };
  std::unique_ptr<FakeTool> fake_package_tool() {
    auto tool = std::make_unique<FakeTool>();
    tool->log = root_ / "tool.log";
    test::unset_fake_vars(tool->env);
    tool->env.set("PATH", test::make_fake_bin(root_ / "bin", {"pkexec", "dpkg"}).string());
    tool->env.set("EW_FAKE_TOOL_LOG", tool->log.string());
    tool->env.set("EW_FAKE_RUN_TOOL", "1");
    return tool;
  }

  // Serves `package` with `signature` and runs the download and installation.
  std::string run(const std::string& package, const std::string& signature, json package_answer, Seen& seen,
                  PackageKind kind = PackageKind::AppImage,
                  const std::function<void()>& in_callback = {}) {
    test::write_file(root_ / "served.bin", package, 0644);
    package_answer["body_file"] = (root_ / "served.bin").string();
    ScriptedServer server(json{{"/latest.json", {json{{"status", 200}, {"body_file", (root_ / "manifest.json").string()}}}},
                               {"/pkg", {package_answer}}});
    test::write_file(root_ / "manifest.json",
                     json{{"version", "2.0.0"}, {"url", server.url("/pkg")}, {"signature", signature}}.dump(), 0644);
    const Updater u = updater(server.url("/latest.json"), kind);
    auto offer = u.check();
    if (!offer) return "check: " + offer.error();
    if (!*offer) return "check: no update";
    auto done = u.download_and_install(
        **offer,
        [&](std::size_t n, std::optional<std::uint64_t>) {
          seen.bytes += n;
          if (seen.chunks++ == 0) {
            for (const fs::path& d : {tmp_, cache_})
              if (fs::is_directory(d))
                for (const auto& name : entries_of(d)) seen.staged_in.push_back((d == tmp_ ? "tmp/" : "cache/") + name);
          }
          if (in_callback) in_callback();
        },
        [&] { ++seen.verified; });
    return done ? "ok" : done.error();
  }

  std::string sign(const std::string& package, bool legacy = false) const {
    if (!legacy) return key_->sign_b64(package, "timestamp:1\tversion:2.0.0");
    // minisign -l writes the legacy form.
    const fs::path dir = root_ / "key";
    testing_support::write_file(dir / "legacy.bin", package);
    testing_support::run("minisign -S -l -s '" + (dir / "key.sec").string() + "' -m '" + (dir / "legacy.bin").string() +
                         "' -x '" + (dir / "legacy.sig").string() + "' -t 'timestamp:1' >/dev/null 2>&1");
    return testing_support::base64(testing_support::read_file(dir / "legacy.sig"));
  }

  fs::path root_, exe_, tmp_, cache_;
  std::unique_ptr<testing_support::SigningKey> key_;
  std::unique_ptr<test::SmallTmpfs> small_;
};

const json kChunked{{"status", 200}, {"chunk", 65'536}};

TEST_F(StagedDownload, EndsWithTheNewProgramOrTheOldOneAndNothingLeft) {
  const std::string elf = testing_support::fake_elf(700'000, 'n');
  const std::string entry = testing_support::fake_elf(300'000, 'e');
  const std::string archive = make_tar_gz({file("README", "read me"), file("Emberwick.AppImage", entry, kEntryMode)});
  std::string tampered = elf;
  tampered[5000] ^= 1;
  fs::create_directory(root_ / "other-key");
  testing_support::SigningKey other(root_ / "other-key");
  const std::string bad_alloc_text = "out of memory";

  struct Case {
    const char* name;
    std::string package;
    std::function<std::string()> signature;
    json answer;
    std::function<void()> in_callback;
    std::string expected;  // "ok" or the error text
    std::string program;   // "new" or "old"
    bool verified;
  };
  const std::vector<Case> cases = {
      {"ELF, prehashed signature", elf, [&] { return sign(elf); }, kChunked, {}, "ok", "new", true},
      {"ELF, legacy signature", elf, [&] { return sign(elf, true); }, kChunked, {}, "ok", "new", true},
      {"ELF without a size", elf, [&] { return sign(elf); },
       json{{"status", 200}, {"chunk", 65'536}, {"content_length", "none"}}, {}, "ok", "new", true},
      {"archive with an AppImage entry", archive, [&] { return sign(archive); }, kChunked, {}, "ok", "new", true},
      {"signed by another key", elf, [&] { return other.sign_b64(elf, "timestamp:1"); }, kChunked, {},
       "The signature was created with a different key than the one provided", "old", false},
      {"changed after signing, prehashed", tampered, [&] { return sign(elf); }, kChunked, {},
       "The signature verification failed", "old", false},
      {"changed after signing, legacy", tampered, [&] { return sign(elf, true); }, kChunked, {},
       "The signature verification failed", "old", false},
      {"refused with 404", elf, [&] { return sign(elf); }, json{{"status", 404}}, {},
       "`Download request failed with status: 404 Not Found`", "old", false},
      {"broken off", elf, [&] { return sign(elf); }, json{{"status", 200}, {"chunk", 65'536}, {"cut_after", 200'000}},
       {}, "*", "old", false},
      {"the chunk callback runs out of memory", elf, [&] { return sign(elf); }, kChunked,
       [] { throw std::bad_alloc(); }, bad_alloc_text, "old", false},
      {"the chunk callback throws", elf, [&] { return sign(elf); }, kChunked,
       [] { throw std::runtime_error("the page went away"); }, "the page went away", "old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Seen seen;
    const std::string outcome = run(c.package, c.signature(), c.answer, seen, PackageKind::AppImage, c.in_callback);
    if (c.expected == "*") {
      EXPECT_NE(outcome, "ok");
      EXPECT_FALSE(outcome.empty());
    } else {
      EXPECT_EQ(outcome, c.expected);
    }
    EXPECT_EQ(seen.verified, c.verified ? 1 : 0);
    const bool is_archive = c.package == archive;
    EXPECT_EQ(program_state(is_archive ? entry : elf, kOldMode), c.program);
    EXPECT_EQ(leftovers(), c.program == "new" ? kept_beside(exe_) : std::vector<std::string>{});
    if (seen.chunks > 0) {
      // One private directory in TMPDIR, on the program's file system, held the download.
      ASSERT_EQ(seen.staged_in.size(), 1u);
      EXPECT_TRUE(seen.staged_in[0].starts_with("tmp/emberwick-appimage-update-")) << seen.staged_in[0];
    }
    if (c.program == "new") {
      EXPECT_EQ(seen.bytes, c.package.size());
    }
  }
}

TEST_F(StagedDownload, AnAppImageIsStagedOnTheProgramsFileSystem) {
  small_ = std::make_unique<test::SmallTmpfs>(root_ / "small", "1m");
  if (!small_->mounted()) GTEST_SKIP() << small_->why_not();
  // TMPDIR on a tmpfs of its own; the cache shares the program's file system.
  use_locations(root_, root_ / "small");
  const std::string elf = testing_support::fake_elf(400'000, 'n');
  Seen seen;
  EXPECT_EQ(run(elf, sign(elf), kChunked, seen), "ok");
  ASSERT_EQ(seen.staged_in.size(), 1u);
  EXPECT_TRUE(seen.staged_in[0].starts_with("cache/emberwick-appimage-update-")) << seen.staged_in[0];
  EXPECT_EQ(program_state(elf, kOldMode), "new");
  EXPECT_EQ(leftovers(), kept_beside(exe_));
}

TEST_F(StagedDownload, AFullFileSystemFailsWithTheSystemsMessage) {
  small_ = std::make_unique<test::SmallTmpfs>(root_ / "small", "1m");
  if (!small_->mounted()) GTEST_SKIP() << small_->why_not();
  use_locations(root_ / "small", root_ / "small");
  // Far more than the 1 MiB of room plus what the transfer holds in flight.
  const std::string big = testing_support::fake_elf(32 << 20, 'b');
  struct Case {
    const char* name;
    json answer;
    bool body_read;  // chunks arrived before the failure
  } cases[] = {
      {"size announced: refused before the body", kChunked, false},
      {"no size: the write in the middle fails", json{{"status", 200}, {"chunk", 65'536}, {"content_length", "none"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Seen seen;
    EXPECT_EQ(run(big, sign(big), c.answer, seen), "No space left on device");
    EXPECT_EQ(seen.chunks > 0, c.body_read);
    EXPECT_LT(seen.bytes, 16u << 20);  // stopped soon after the failing write
    EXPECT_EQ(seen.verified, 0);
    EXPECT_EQ(program_state(big, kOldMode), "old");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(StagedDownload, ADebianPackageIsHandedToTheToolFromItsStagingFile) {
  const std::string deb = test::kDeb + std::string(300'000, 'd');
  const std::string signature = sign(deb);  // before PATH holds only the fakes
  const auto tool = fake_package_tool();
  const fs::path& log = tool->log;
  Seen seen;
  EXPECT_EQ(run(deb, signature, kChunked, seen, PackageKind::Deb), "ok");
  ASSERT_EQ(seen.staged_in.size(), 1u);
  EXPECT_TRUE(seen.staged_in[0].starts_with("tmp/emberwick-deb-package-")) << seen.staged_in[0];
  const std::string lines = test::read_file(log);
  EXPECT_TRUE(std::regex_search(lines, test::package_path_in(tmp_))) << lines;
  EXPECT_EQ(test::read_file(log.string() + ".installed"), deb);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(program_state("", 0), "old");
}

TEST_F(StagedDownload, WithNowhereToStageTheSignatureIsCheckedBeforeTheInstallationFails) {
  const std::string deb = test::kDeb + std::string(300'000, 'd');
  fs::create_directory(root_ / "other-key");
  testing_support::SigningKey other(root_ / "other-key");
  const std::string good = sign(deb), legacy = sign(deb, true), foreign = other.sign_b64(deb, "timestamp:1");
  // Every location lies under a plain file: none can be made, not even by root.
  test::write_file(root_ / "blocked", "", 0644);
  tmp_ = root_ / "blocked" / "tmp";
  cache_ = root_ / "blocked" / "cache";
  exe_ = root_ / "blocked" / "app" / "emberwick";
  auto staging_dirs = [this] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.path().filename().string().starts_with("emberwick-")) out.push_back(e.path().string());
    return out;
  };
  struct Case {
    const char* name;
    std::string signature;
    std::string expected;
    bool verified;
  } cases[] = {
      // Downloaded and hashed on the way, so the signature speaks first.
      {"signed by another key", foreign, "The signature was created with a different key than the one provided", false},
      {"a good signature", good, "failed to create temporary directory", true},
      // A legacy signature covers the bytes themselves, which were kept nowhere.
      {"a good legacy signature", legacy, "failed to create temporary directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    EXPECT_EQ(run(deb, c.signature, kChunked, seen, PackageKind::Deb), c.expected);
    EXPECT_EQ(seen.bytes, deb.size());  // the whole package came first
    EXPECT_EQ(seen.verified, c.verified ? 1 : 0);
    EXPECT_EQ(staging_dirs(), std::vector<std::string>{});
  }
}

TEST_F(StagedDownload, AFullFirstLocationHandsThePackageToTheNext) {
  small_ = std::make_unique<test::SmallTmpfs>(root_ / "small", "1m");
  if (!small_->mounted()) GTEST_SKIP() << small_->why_not();
  // TMPDIR on a full tmpfs; the cache has room.
  use_locations(root_, root_ / "small");
  const std::string deb = test::kDeb + std::string(3 << 20, 'd');
  const std::string signature = sign(deb);  // before PATH holds only the fakes
  struct Case {
    const char* name;
    json answer;
  } cases[] = {
      {"size announced: the reservation fails", kChunked},
      {"no size: a write fails on the way", json{{"status", 200}, {"chunk", 65'536}, {"content_length", "none"}}},
  };
  const auto tool = fake_package_tool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    fs::remove(tool->log);
    Seen seen;
    EXPECT_EQ(run(deb, signature, c.answer, seen, PackageKind::Deb), "ok");
    const std::string lines = test::read_file(tool->log);
    EXPECT_TRUE(std::regex_search(lines, test::package_path_in(cache_))) << lines;
    EXPECT_EQ(test::read_file(tool->log.string() + ".installed"), deb);
    EXPECT_EQ(seen.bytes, deb.size());  // reported once, though fetched again after the move
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace ew
