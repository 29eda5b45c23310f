#include "update/install/install.h"

#include "install_test_support.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ew::InstallOptions;
using ew::install_update;
using ew::PackageKind;
using namespace ew::test;

namespace {

// The archive entry makers are declared here: through the using-directive alone,
// ::symlink from <unistd.h> would win the overload.
using ew::test::directory;
using ew::test::file;
using ew::test::symlink;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

const std::string kElf = this_machine_elf_header() + std::string(44, 'n');

// Runs fn in a forked child as uid/gid 65534 (what setpriv --reuid=65534 --regid=65534
// --clear-groups does), because root passes every permission check.
std::string as_unprivileged_user(const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(3);
    const std::string out = fn();
    const ssize_t n = write(p[1], out.data(), out.size());
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

// Installs as an unprivileged user for whom `dir` is not writable: root's children are
// denied by ownership, an ordinary user by the mode (restored afterwards).
std::string install_without_write_access(const fs::path& dir, const std::function<std::string()>& fn) {
  if (geteuid() == 0) return as_unprivileged_user(fn);
  fs::permissions(dir, fs::perms(0555));
  std::string out = fn();
  fs::permissions(dir, fs::perms(0755));
  return out;
}

// A scratch tree: app/ holds the program, tmp/ and cache/ are the first two temporary
// locations. Everything is world-readable so an unprivileged child can walk it.
class InstallTest : public ::testing::Test {
 protected:
  NullStdin null_stdin_;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ew-install-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    for (const char* d : {"app", "tmp", "cache"}) fs::create_directory(root_ / d);
    for (const fs::path& d : {root_, root_ / "app", root_ / "tmp", root_ / "cache"})
      fs::permissions(d, fs::perms(0755));
    exe_ = root_ / "app" / "Emberwick.AppImage";
    write_file(exe_, old_program_, 0751);
    env_ = {{"TMPDIR", (root_ / "tmp").string()}, {"XDG_CACHE_HOME", (root_ / "cache").string()},
            {"HOME", (root_ / "home").string()}};
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& extra : cleanup_) fs::remove_all(extra, ec);
    fs::remove_all(root_, ec);
  }

  InstallOptions options(std::optional<PackageKind> kind = PackageKind::AppImage) const {
    InstallOptions o;
    o.executable_path = exe_;
    o.package_kind = kind;
    o.getenv = [env = env_](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return o;
  }

  // The program is untouched and no temporary directory was left behind.
  void expect_old_program_and_clean_locations() const {
    EXPECT_EQ(read_file(exe_), old_program_);
    EXPECT_EQ(mode_of(exe_), 0751u);
    EXPECT_EQ(entries_of(root_ / "app"), std::vector<std::string>{exe_.filename().string()});
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    EXPECT_TRUE(fs::is_empty(root_ / "cache"));
  }

  fs::path root_, exe_;
  std::map<std::string, std::string> env_;
  std::vector<fs::path> cleanup_;
  const std::string old_program_ = "old program";
};

TEST_F(InstallTest, ElfReplacesTheProgramAndKeepsItsMode) {
  auto result = install_update(bytes(kElf), options());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(exe_), kElf);
  EXPECT_EQ(mode_of(exe_), 0751u);
  // The old program stays beside it, whole and with its bits, until the new one has started.
  EXPECT_EQ(entries_of(root_ / "app"),
            (std::vector<std::string>{kept_beside(exe_)[0], exe_.filename().string()}));
  EXPECT_EQ(read_file(ew::kept_program_path(exe_)), old_program_);
  EXPECT_EQ(mode_of(ew::kept_program_path(exe_)), 0751u);
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));  // the temporary directory is gone
}

TEST_F(InstallTest, NoProgramIsKeptWhereOthersCouldPutTheirsUnderItsName) {
  struct Case {
    unsigned dir_mode;
    bool kept;
  } cases[] = {{0777, false}, {0775, false}, {01777, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir_mode);
    for (const auto& e : fs::directory_iterator(root_ / "app")) fs::remove(e.path());
    write_file(exe_, old_program_, 0751);
    fs::permissions(root_ / "app", fs::perms(c.dir_mode));
    auto result = install_update(bytes(kElf), options());
    fs::permissions(root_ / "app", fs::perms(0755));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(exe_), kElf) << "the update stands either way";
    EXPECT_EQ(fs::exists(ew::kept_program_path(exe_)), c.kept);
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  }
}

TEST_F(InstallTest, UnmarkedBuildReplacesInPlaceToo) {
  auto result = install_update(bytes(kElf), options(std::nullopt));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(exe_), kElf);
}

TEST_F(InstallTest, ArchiveEntryBecomesTheProgram) {
  const std::string program = this_machine_elf_header() + " new program";
  const auto archive = make_tar_gz({
      file("README", "read me"),
      directory("dist.AppImage/"),
      symlink("link.AppImage", "/etc/passwd"),
      file("dist/Example.AppImage", program, 0750),
      file("dist/Second.AppImage", "second", 0755),
  });
  auto result = install_update(bytes(archive), options());
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(fs::is_symlink(exe_));
  EXPECT_EQ(read_file(exe_), program);
  EXPECT_EQ(mode_of(exe_), 0751u);  // the old program's, not the entry's
  EXPECT_EQ(fs::last_write_time(exe_).time_since_epoch(),
            fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(kEntryTime))
                .time_since_epoch());
  // Nothing else from the archive was written anywhere.
  EXPECT_EQ(entries_of(root_ / "app"),
            (std::vector<std::string>{kept_beside(exe_)[0], exe_.filename().string()}));
  EXPECT_EQ(read_file(ew::kept_program_path(exe_)), old_program_);
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  EXPECT_TRUE(fs::is_empty(root_ / "cache"));
}

TEST_F(InstallTest, NewProgramTakesTheOldBitsWithoutWriteForOthers) {
  struct Case {
    const char* name;
    unsigned old_mode;
    bool archive;
    unsigned entry_mode;
    unsigned expected;
  } cases[] = {
      {"ELF, old 0751", 0751, false, 0, 0751},
      {"ELF, old writable by all", 0777, false, 0, 0755},
      {"ELF, old writable by the group", 0770, false, 0, 0750},
      {"ELF, old set-user-ID", 04755, false, 0, 0755},
      {"entry 0777, old 0751", 0751, true, 0777, 0751},
      {"entry set-user-ID, old 0755", 0755, true, 04755, 0755},
      {"entry 0700, old writable by all", 0777, true, 0700, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(exe_);
    write_file(exe_, old_program_, c.old_mode);
    const std::string package = c.archive ? make_tar_gz({file("a.AppImage", kElf, c.entry_mode)}) : kElf;
    auto result = install_update(bytes(package), options());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(exe_), kElf);
    EXPECT_EQ(mode_of(exe_), c.expected);
  }
}

TEST_F(InstallTest, ProgramForAnotherProcessorIsRefused) {
  std::string other_class = kElf, big_endian = kElf;
  other_class[4] = other_class[4] == 2 ? 1 : 2;  // EI_CLASS
  big_endian[5] = big_endian[5] == 1 ? 2 : 1;    // EI_DATA
  const std::string aarch64 = other_machine_elf_header(183) + std::string(44, 'a');
  struct Case {
    const char* name;
    std::string package;
  } cases[] = {
      {"ELF for AArch64", aarch64},
      {"ELF of the other class", other_class},
      {"ELF of the other byte order", big_endian},
      {"archive entry for AArch64", make_tar_gz({file("README", "x"), file("Emberwick.AppImage", aarch64, 0755)})},
      {"archive entry cut inside the header", make_tar_gz({file("Emberwick.AppImage", kElf.substr(0, 19), 0755)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = install_update(bytes(c.package), options());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the update is built for another processor");
    expect_old_program_and_clean_locations();
  }
  // An entry that is no ELF at all is not judged by its header.
  auto script = install_update(bytes(make_tar_gz({file("Emberwick.AppImage", "#!/bin/sh\n", 0755)})), options());
  EXPECT_TRUE(script) << script.error();
}

TEST_F(InstallTest, ArchiveWithoutAppImageEntryLeavesTheProgram) {
  const std::vector<std::vector<TarEntry>> archives = {
      {file("example.appimage", "lower case")},
      {file("Example.APPIMAGE", "upper case"), file("README", "x")},
      {file("Example.AppImage.zsync", "other extension")},
      {file(".AppImage", "hidden name")},
      {},
  };
  for (const auto& entries : archives) {
    auto result = install_update(bytes(make_tar_gz(entries)), options());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "binary for the current target not found in the archive");
    expect_old_program_and_clean_locations();
  }
  // A broken gzip stream reads as an archive without entries.
  auto broken = make_tar_gz({file("a.AppImage", std::string(4096, 'a'))});
  broken.resize(broken.size() / 2);
  auto result = install_update(bytes(broken), options());
  ASSERT_FALSE(result);
  expect_old_program_and_clean_locations();
}

TEST_F(InstallTest, PackageMustHaveTheFormOfItsKind) {
  const std::string deb = std::string("!<arch>\ndebian-binary", 21);
  const std::string rpm = std::string("\xed\xab\xee\xdb", 4) + std::string(93, 'r');
  struct Case {
    const char* name;
    std::optional<PackageKind> kind;
    std::string package;
  };
  const std::vector<Case> cases = {
      {"zip for an AppImage", PackageKind::AppImage, "PK\x03\x04 zip archive body"},
      {"ELF one byte short", PackageKind::AppImage, kElf.substr(0, 52)},
      {"gzip without deflate", PackageKind::AppImage, "\x1f\x8b\x07 rest"},
      {"deb for an AppImage", PackageKind::AppImage, deb},
      {"zip for an unmarked build", std::nullopt, "PK\x03\x04"},
      {"zip for Pacman", PackageKind::Pacman, "PK\x03\x04"},
      {"rpm for Debian", PackageKind::Deb, rpm},
      {"deb prefix only", PackageKind::Deb, deb.substr(0, 20)},
      {"ar without debian-binary", PackageKind::Deb, "!<arch>\ncontrol.tar.gz"},
      {"ELF for Debian", PackageKind::Deb, kElf},
      {"deb for RPM", PackageKind::Rpm, deb + std::string(100, 'd')},
      {"rpm of 96 bytes", PackageKind::Rpm, rpm.substr(0, 96)},
  };
  for (const auto& c : cases) {
    auto result = install_update(bytes(c.package), options(c.kind));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), "invalid updater binary format") << c.name;
    expect_old_program_and_clean_locations();
  }
}

TEST_F(InstallTest, MissingProgramGivesTheSystemMessage) {
  fs::remove(exe_);
  auto result = install_update(bytes(kElf), options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory");
}

TEST_F(InstallTest, OtherFileSystemFallsBackToTheProgramDirectory) {
  struct stat shm {}, here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root_.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "/dev/shm is not a separate file system here";
  for (const char* name : {"tmp", "cache"}) {
    std::string tmpl = "/dev/shm/ew-install-" + std::string(name) + "-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fs::permissions(tmpl, fs::perms(01777));
    cleanup_.push_back(tmpl);
  }
  env_["TMPDIR"] = cleanup_[0].string();
  env_["XDG_CACHE_HOME"] = cleanup_[1].string();

  // The file system is compared before anything is moved, not learnt from a failed link.
  std::vector<fs::path> backups;
  InstallOptions recording = options();
  recording.before_step = [&](ew::InstallStep step, const fs::path& path) {
    if (step == ew::InstallStep::LinkBackup) backups.push_back(path);
    return 0;
  };
  auto result = install_update(bytes(kElf), recording);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].parent_path().parent_path(), root_ / "app");
  EXPECT_EQ(read_file(exe_), kElf);
  EXPECT_TRUE(fs::is_empty(cleanup_[0]));
  EXPECT_TRUE(fs::is_empty(cleanup_[1]));
  EXPECT_EQ(entries_of(root_ / "app"),
            (std::vector<std::string>{kept_beside(exe_)[0], exe_.filename().string()}));

  // The same with a program directory the user cannot write: no location is left.
  fs::remove(ew::kept_program_path(exe_));
  write_file(exe_, old_program_, 0751);
  const std::string message = install_without_write_access(root_ / "app", [&] { return outcome(install_update(bytes(kElf), options())); });
  EXPECT_EQ(message, "temp directory is not on the same mount point as the app");
  expect_old_program_and_clean_locations();
}

TEST_F(InstallTest, ProgramOwnedByAdministratorIsRefusedByTheSystem) {
  // tmp/ shares the program's file system and is writable by everyone; app/ is not.
  fs::permissions(root_ / "tmp", fs::perms(01777));
  const std::string message = install_without_write_access(root_ / "app", [&] { return outcome(install_update(bytes(kElf), options())); });
  EXPECT_EQ(message, "Permission denied");
  expect_old_program_and_clean_locations();
}

// Fails the given steps with the given errno values; every other step runs.
InstallOptions failing(InstallOptions o, std::map<ew::InstallStep, int> faults) {
  o.before_step = [faults = std::move(faults)](ew::InstallStep step, const fs::path&) {
    auto it = faults.find(step);
    return it == faults.end() ? 0 : it->second;
  };
  return o;
}

TEST_F(InstallTest, FailedSwapPutsTheOldProgramBack) {
  using S = ew::InstallStep;
  // Hard link refused by the file system, then exchange refused: the rename road.
  const std::map<S, int> rename_road = {{S::LinkBackup, EPERM}, {S::ExchangeIntoPlace, EINVAL}};
  struct Case {
    const char* name;
    std::map<S, int> faults;
  };
  const std::vector<Case> cases = {
      {"after the link", {{S::PutInPlace, ENOSPC}}},
      {"exchange", {{S::LinkBackup, EPERM}, {S::ExchangeIntoPlace, ENOSPC}}},
      {"after the rename", [&] { auto f = rename_road; f[S::PutInPlace] = ENOSPC; return f; }()},
  };
  for (const auto& c : cases) {
    auto result = install_update(bytes(kElf), failing(options(), c.faults));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), "No space left on device") << c.name;
    expect_old_program_and_clean_locations();
  }
}

TEST_F(InstallTest, FailedRestoreLeavesTheBackupAndSaysWhere) {
  using S = ew::InstallStep;
  auto result = install_update(bytes(kElf), failing(options(), {{S::LinkBackup, EPERM},
                                                                {S::ExchangeIntoPlace, EINVAL},
                                                                {S::PutInPlace, EIO},
                                                                {S::Restore, EIO}}));
  ASSERT_FALSE(result);
  const std::string lead = "failed to install the update and to restore the previous app, which was left at ";
  ASSERT_TRUE(result.error().starts_with(lead)) << result.error();
  const fs::path backup = result.error().substr(lead.size());
  EXPECT_EQ(backup.filename(), "current_app.AppImage");
  EXPECT_EQ(backup.parent_path().parent_path(), root_ / "tmp");
  EXPECT_EQ(read_file(backup), old_program_);
  EXPECT_FALSE(fs::exists(exe_));
}

TEST_F(InstallTest, CrossDeviceBackupTriesTheNextLocation) {
  std::vector<fs::path> backups;
  InstallOptions first_crosses = options();
  first_crosses.before_step = [&](ew::InstallStep step, const fs::path& path) {
    if (step != ew::InstallStep::LinkBackup) return 0;
    backups.push_back(path);
    return backups.size() == 1 ? EXDEV : 0;
  };
  auto result = install_update(bytes(kElf), first_crosses);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(backups[0].parent_path().parent_path(), root_ / "tmp");
  EXPECT_EQ(backups[1].parent_path().parent_path(), root_ / "cache");
  EXPECT_EQ(read_file(exe_), kElf);
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  EXPECT_TRUE(fs::is_empty(root_ / "cache"));
}

struct ToolCase {
  const char* name;
  PackageKind kind;
  std::vector<std::string> tools;           // fakes put on PATH
  std::map<std::string, std::string> env;   // their answers
  std::vector<std::string> expected_log;    // <pkg> stands for the package file
  std::string expected;                     // "ok" or the error
};

TEST_F(InstallTest, PackageToolsRunInTurn) {
  const std::string zenity_line =
      "zenity --password --title=Authentication Required --text=Enter your password to install the update:";
  const std::string kdialog_line = "kdialog --password Enter your password to install the update:";
  const std::vector<ToolCase> cases = {
      {"pkexec confirmed", PackageKind::Deb, {"pkexec", "zenity", "kdialog", "sudo"}, {},
       {"pkexec dpkg -i <pkg>", "dir-mode 700"}, "ok"},
      {"rpm through pkexec", PackageKind::Rpm, {"pkexec", "sudo"}, {},
       {"pkexec rpm -U <pkg>", "dir-mode 700"}, "ok"},
      {"pkexec refused, zenity password accepted", PackageKind::Deb,
       {"pkexec", "zenity", "kdialog", "sudo"},
       {{"EW_FAKE_PKEXEC_EXIT", "126"}, {"EW_FAKE_ZENITY_PASSWORD", " \t pass word \n"},
        {"EW_FAKE_SUDO_S_EXIT", "0"}},
       {"pkexec dpkg -i <pkg>", "dir-mode 700", zenity_line, "sudo -S -v",
        "stdin[pass word", "]", "sudo -n dpkg -i <pkg>"},
       "ok"},
      {"only kdialog, password refused, plain sudo works", PackageKind::Deb, {"kdialog", "sudo"},
       {{"EW_FAKE_KDIALOG_PASSWORD", "s3cret\n"}},
       {kdialog_line, "sudo -S -v", "stdin[s3cret", "]", "sudo dpkg -i <pkg>"}, "ok"},
      {"only kdialog, both sudo attempts fail", PackageKind::Deb, {"kdialog", "sudo"},
       {{"EW_FAKE_KDIALOG_PASSWORD", "s3cret"}, {"EW_FAKE_SUDO_EXIT", "1"}},
       {kdialog_line, "sudo -S -v", "stdin[s3cret", "]", "sudo dpkg -i <pkg>"},
       "Failed to install package"},
      {"both dialogs cancelled", PackageKind::Rpm, {"zenity", "kdialog", "sudo"},
       {{"EW_FAKE_ZENITY_EXIT", "1"}, {"EW_FAKE_KDIALOG_EXIT", "1"}},
       {zenity_line, kdialog_line, "sudo rpm -U <pkg>"}, "ok"},
      {"invalid UTF-8 password is mended", PackageKind::Deb, {"zenity", "sudo"},
       {{"EW_FAKE_ZENITY_PASSWORD", "p\xffw"}, {"EW_FAKE_SUDO_S_EXIT", "0"}},
       {zenity_line, "sudo -S -v", "stdin[p\xEF\xBF\xBDw", "]", "sudo -n dpkg -i <pkg>"}, "ok"},
      {"no tools at all", PackageKind::Deb, {}, {}, {}, "No such file or directory"},
  };

  const std::regex package_path = package_path_in(root_ / "tmp");
  int run = 0;
  for (const auto& c : cases) {
    const fs::path bin = root_ / ("bin" + std::to_string(run));
    const fs::path log = root_ / ("log" + std::to_string(run++));
    ScopedEnv scoped;
    unset_fake_vars(scoped);
    scoped.set("PATH", make_fake_bin(bin, c.tools).string());
    scoped.set("EW_FAKE_TOOL_LOG", log.string());
    for (const auto& [k, v] : c.env) scoped.set(k, v);

    const std::string& package = c.kind == PackageKind::Deb ? kDeb : kRpm;
    auto result = install_update(bytes(package), options(c.kind));
    EXPECT_EQ(outcome(result), c.expected) << c.name;

    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, package_path, "<pkg>"));
    EXPECT_EQ(lines, c.expected_log) << c.name;
    if (fs::exists(log.string() + ".package")) {
      EXPECT_EQ(read_file(log.string() + ".package"), package) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << c.name << ": temporary directory left behind";
    if (!result) {
      for (const auto& [k, v] : c.env) {
        if (k.find("PASSWORD") != std::string::npos) {
          EXPECT_EQ(result.error().find(v), std::string::npos) << "password in the error text";
        }
      }
    }
  }
}

TEST_F(InstallTest, NoUsableLocationForAPackage) {
  env_["TMPDIR"] = (root_ / "missing-tmp").string();
  env_["XDG_CACHE_HOME"] = (root_ / "missing-cache").string();
  exe_ = root_ / "missing-app" / "emberwick";
  const std::string deb = std::string("!<arch>\ndebian-binary", 21) + "body";
  auto result = install_update(bytes(deb), options(PackageKind::Deb));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed to create temporary directory");
}

}  // namespace
