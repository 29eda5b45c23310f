// Faults injected at each step of an installation: the program at the executable path is
// always either the old one or the new one, complete, with the right permission bits.
#include "update/install/install.h"

#include "install_test_support.h"
#include "proc_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ew::InstallOptions;
using ew::InstallStep;
using ew::install_update;
using ew::PackageKind;
using S = ew::InstallStep;
using namespace ew::test;

namespace {

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::optional<unsigned> mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 07777;
}

const char* step_name(S step) {
  switch (step) {
    case S::MakeTempDir: return "MakeTempDir";
    case S::SetTempDirMode: return "SetTempDirMode";
    case S::ReadProgramMode: return "ReadProgramMode";
    case S::WriteProgram: return "WriteProgram";
    case S::SetProgramMode: return "SetProgramMode";
    case S::SyncProgram: return "SyncProgram";
    case S::LinkBackup: return "LinkBackup";
    case S::ExchangeIntoPlace: return "ExchangeIntoPlace";
    case S::MoveToBackup: return "MoveToBackup";
    case S::PutInPlace: return "PutInPlace";
    case S::Restore: return "Restore";
    case S::KeepProgram: return "KeepProgram";
    case S::SyncProgramDir: return "SyncProgramDir";
    case S::WritePackage: return "WritePackage";
    case S::RunPkexec: return "RunPkexec";
    case S::AskZenity: return "AskZenity";
    case S::AskKdialog: return "AskKdialog";
    case S::RunSudoWithPassword: return "RunSudoWithPassword";
    case S::RunSudoNoPrompt: return "RunSudoNoPrompt";
    case S::RunSudo: return "RunSudo";
  }
  return "?";
}

// A fault: fail the nth time the step runs (0: every time) with err; SIGKILL as err
// kills the process there instead.
struct Fault {
  S step;
  int err;
  int nth = 1;
};
constexpr int kKill = -SIGKILL;

// Applies the faults and records which ones fired.
struct FaultHook {
  std::vector<Fault> faults;
  std::shared_ptr<std::vector<bool>> fired = std::make_shared<std::vector<bool>>(faults.size());
  std::shared_ptr<std::map<S, int>> runs = std::make_shared<std::map<S, int>>();

  int operator()(S step, const fs::path&) const {
    const int run = ++(*runs)[step];
    for (std::size_t i = 0; i < faults.size(); ++i) {
      const Fault& f = faults[i];
      if (f.step != step || (f.nth != 0 && f.nth != run)) continue;
      (*fired)[i] = true;
      if (f.err == kKill) ::raise(SIGKILL);
      return f.err;
    }
    return 0;
  }
  std::string unfired() const {
    std::string out;
    for (std::size_t i = 0; i < faults.size(); ++i)
      if (!(*fired)[i]) out += std::string(step_name(faults[i].step)) + " ";
    return out;
  }
};

const std::string kOld = "old program, complete";
constexpr unsigned kOldMode = 0751;
const std::string kElf = this_machine_elf_header() + std::string(187, 'n');
const std::string kArchived = this_machine_elf_header() + " archived program" + std::string(100, 'a');
constexpr unsigned kArchivedMode = 0777;  // ignored: the new program takes the old one's bits
constexpr std::string_view kRestoreLead =
    "failed to install the update and to restore the previous app, which was left at ";

// A scratch tree: app/ holds the program, tmp/ and cache/ are the first two temporary
// locations, bin/ the fake desktop programs.
class InstallFaultsTest : public ::testing::Test {
 protected:
  NullStdin null_stdin_;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ew-install-faults-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    use_locations(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Puts app/, tmp/ and cache/ under base and the old program in app/.
  void use_locations(const fs::path& base) {
    for (const char* d : {"app", "tmp", "cache"}) fs::create_directories(base / d);
    exe_ = base / "app" / "Emberwick.AppImage";
    tmp_ = base / "tmp";
    cache_ = base / "cache";
    env_ = {{"TMPDIR", tmp_.string()}, {"XDG_CACHE_HOME", cache_.string()},
            {"HOME", (root_ / "home").string()}};
    reset();
  }

  void reset() const {
    for (const fs::path& d : {tmp_, cache_, exe_.parent_path()})
      for (const auto& e : fs::directory_iterator(d)) fs::remove_all(e.path());
    write_file(exe_, kOld, kOldMode);
  }

  InstallOptions options(std::optional<PackageKind> kind, std::vector<Fault> faults = {}) const {
    InstallOptions o;
    o.executable_path = exe_;
    o.package_kind = kind;
    o.getenv = [env = env_](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    if (!faults.empty()) o.before_step = FaultHook{std::move(faults)};
    return o;
  }

  // "old", "new", "missing" or a description of what else is there.
  std::string program_state(const std::string& new_program, unsigned new_mode) const {
    const auto mode = mode_of(exe_);
    if (!fs::exists(fs::symlink_status(exe_))) return "missing";
    if (!mode) return "not a regular file";
    const std::string data = read_file(exe_);
    if (data == kOld && *mode == kOldMode) return "old";
    if (data == new_program && *mode == new_mode) return "new";
    char m[16];
    std::snprintf(m, sizeof m, "%o", *mode);
    return "other: " + std::to_string(data.size()) + " bytes, mode " + m;
  }

  std::vector<std::string> leftovers() const { return ew::test::leftovers(tmp_, cache_, exe_); }

  // Fake desktop programs on PATH, each a link to its fixture.
  fs::path fake_bin(const std::vector<std::string>& tools, const std::string& tag) const {
    return make_fake_bin(root_ / ("bin-" + tag), tools);
  }

  // The fakes' log with package paths named by their location: <tmp>, <cache>, <app>.
  std::vector<std::string> tool_log(const fs::path& log) const {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      for (const auto& [dir, tag] : {std::pair{tmp_, "<tmp>"}, {cache_, "<cache>"},
                                     {exe_.parent_path(), "<app>"}})
        line = std::regex_replace(line, package_path_in(dir), tag);
      lines.push_back(line);
    }
    return lines;
  }

  fs::path root_, exe_, tmp_, cache_;
  std::map<std::string, std::string> env_;
};

// ---- AppImage replacement ----

struct AppImageCase {
  const char* name;
  bool gzip;
  std::vector<Fault> faults;
  std::string expected;  // "ok" or the error text
};

TEST_F(InstallFaultsTest, AppImageStepFailures) {
  // Hard link refused by the file system, then the exchange too: the rename road.
  const Fault no_link{S::LinkBackup, EPERM}, no_exchange{S::ExchangeIntoPlace, EINVAL};
  const std::vector<AppImageCase> cases = {
      {"no temporary directory in TMPDIR", false, {{S::MakeTempDir, EACCES, 1}}, "ok"},
      {"no temporary directory anywhere", false, {{S::MakeTempDir, EACCES, 0}},
       "temp directory is not on the same mount point as the app"},
      {"directory mode refused", false, {{S::SetTempDirMode, EPERM}}, "Operation not permitted"},
      {"executable's bits unreadable", false, {{S::ReadProgramMode, EACCES}}, "Permission denied"},
      {"writing the program fails", false, {{S::WriteProgram, ENOSPC}}, "No space left on device"},
      {"unpacking the program fails", true, {{S::WriteProgram, ENOSPC}}, "No space left on device"},
      {"setting its bits fails", false, {{S::SetProgramMode, EPERM}}, "Operation not permitted"},
      {"setting the entry's bits fails", true, {{S::SetProgramMode, EPERM}}, "Operation not permitted"},
      {"fsync fails", false, {{S::SyncProgram, EIO}}, "Input/output error"},
      {"fsync of the unpacked program fails", true, {{S::SyncProgram, EIO}}, "Input/output error"},
      {"backup link on another file system", false, {{S::LinkBackup, EXDEV, 1}}, "ok"},
      {"putting the program in place fails", false, {{S::PutInPlace, EIO}}, "Input/output error"},
      {"hard links refused: exchange", true, {no_link}, "ok"},
      {"exchange on another file system", false, {no_link, {S::ExchangeIntoPlace, EXDEV, 1}}, "ok"},
      {"exchange fails", false, {no_link, {S::ExchangeIntoPlace, EIO}}, "Input/output error"},
      {"hard links and exchange refused: rename", true, {no_link, no_exchange}, "ok"},
      {"rename to the backup on another file system", false,
       {no_link, no_exchange, {S::MoveToBackup, EXDEV, 1}}, "ok"},
      {"rename to the backup fails", false, {no_link, no_exchange, {S::MoveToBackup, EACCES}},
       "Permission denied"},
      {"rename into place fails, old program restored", false,
       {no_link, no_exchange, {S::PutInPlace, ENOSPC}}, "No space left on device"},
      {"directory sync fails after the swap", false, {{S::SyncProgramDir, EIO}}, "ok"},
      // The update stands, only without a way back.
      {"keeping the replaced program fails", false, {{S::KeepProgram, EIO}}, "ok"},
  };
  for (const auto& c : cases) {
    reset();
    const ino_t old_inode = fs::status(exe_).type() == fs::file_type::regular ? inode_of(exe_) : 0;
    FaultHook hook{c.faults};
    InstallOptions o = options(PackageKind::AppImage);
    o.before_step = hook;
    const std::string package = c.gzip ? make_tar_gz({file("Emberwick.AppImage", kArchived, kArchivedMode)}) : kElf;
    EXPECT_EQ(outcome(install_update(bytes(package), o)), c.expected) << c.name;
    EXPECT_EQ(hook.unfired(), "") << c.name << ": these faults were never reached";
    const std::string& fresh = c.gzip ? kArchived : kElf;
    EXPECT_EQ(program_state(fresh, kOldMode), c.expected == "ok" ? "new" : "old")
        << c.name;
    const bool kept = c.expected == "ok" && c.faults.back().step != S::KeepProgram;
    EXPECT_EQ(leftovers(), kept ? kept_beside(exe_) : std::vector<std::string>{}) << c.name;
    if (kept) {
      // The replaced file itself: same bytes, bits and owner.
      const fs::path k = ew::kept_program_path(exe_);
      EXPECT_EQ(read_file(k), kOld) << c.name;
      EXPECT_EQ(mode_of(k), kOldMode) << c.name;
      EXPECT_EQ(inode_of(k), old_inode) << c.name;
    }
  }
}

TEST_F(InstallFaultsTest, OneKeptProgramAtATime) {
  const fs::path k = ew::kept_program_path(exe_);
  // Left by an update whose watcher did not finish: the next update replaces it.
  reset();
  write_file(k, "older program", 0755);
  EXPECT_EQ(outcome(install_update(bytes(kElf), options(PackageKind::AppImage))), "ok");
  EXPECT_EQ(read_file(k), kOld);

  // Still held by the watcher of a start in progress: refused before anything moves.
  reset();
  write_file(k, "older program", 0755);
  const int fd = ::open(k.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const pid_t child = fork();
  if (child == 0) {  // another process: flock locks are per open file, not per process
    _exit(outcome(install_update(bytes(kElf), options(PackageKind::AppImage))) ==
                  ew::kept_program_text::kStillWatched
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ::close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(program_state(kElf, kOldMode), "old");
  EXPECT_EQ(read_file(k), "older program");
  EXPECT_EQ(leftovers(), kept_beside(exe_));
}

TEST_F(InstallFaultsTest, FailedRestoreKeepsTheBackupAndNamesIt) {
  FaultHook hook{{{S::LinkBackup, EPERM}, {S::ExchangeIntoPlace, EINVAL}, {S::PutInPlace, EIO}, {S::Restore, EIO}}};
  InstallOptions o = options(PackageKind::AppImage);
  o.before_step = hook;
  const std::string error = outcome(install_update(bytes(kElf), o));
  EXPECT_EQ(hook.unfired(), "");
  ASSERT_TRUE(error.starts_with(kRestoreLead)) << error;
  const fs::path backup = error.substr(kRestoreLead.size());
  EXPECT_EQ(backup.filename(), "current_app.AppImage");
  EXPECT_EQ(backup.parent_path().parent_path(), tmp_);
  EXPECT_EQ(read_file(backup), kOld);
  EXPECT_EQ(mode_of(backup), kOldMode);
  // The staged program went with nothing else: only the backup is kept.
  EXPECT_EQ(entries_of(backup.parent_path()), std::vector<std::string>{"current_app.AppImage"});
}

// Runs the installation in a child that is killed before step `kill_at`; the parent then
// reads the disk. Returns how the child ended.
std::string install_killed_at(const std::string& package, InstallOptions o, std::vector<Fault> faults,
                              std::optional<S> kill_at) {
  if (kill_at) faults.insert(faults.begin(), Fault{*kill_at, kKill});
  o.before_step = FaultHook{std::move(faults)};
  const pid_t pid = fork();
  if (pid == 0) {
    auto result = install_update(bytes(package), o);
    _exit(result ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? "killed" : "signal";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "failed";
}

struct KillRoad {
  const char* name;
  bool gzip;
  std::vector<Fault> faults;
  std::vector<S> steps;
  std::optional<S> gap;  // the one step before which the path may be empty (no link, no exchange)
};

TEST_F(InstallFaultsTest, AppImageSurvivesSigkillBetweenSteps) {
  const std::vector<S> common = {S::MakeTempDir,  S::SetTempDirMode, S::ReadProgramMode,
                                 S::WriteProgram, S::SetProgramMode, S::SyncProgram, S::LinkBackup};
  auto then = [&](std::vector<S> rest) {
    std::vector<S> all = common;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const Fault no_link{S::LinkBackup, EPERM}, no_exchange{S::ExchangeIntoPlace, EINVAL};
  const std::vector<KillRoad> roads = {
      {"hard link backup", false, {}, then({S::PutInPlace, S::KeepProgram, S::SyncProgramDir}), std::nullopt},
      {"hard link backup, archive", true, {}, then({S::PutInPlace, S::KeepProgram, S::SyncProgramDir}),
       std::nullopt},
      {"exchange", false, {no_link}, then({S::ExchangeIntoPlace, S::KeepProgram, S::SyncProgramDir}),
       std::nullopt},
      {"rename, the last resort", false, {no_link, no_exchange},
       then({S::ExchangeIntoPlace, S::MoveToBackup, S::PutInPlace, S::KeepProgram, S::SyncProgramDir}),
       S::PutInPlace},
  };
  for (const auto& road : roads) {
    const std::string package = road.gzip ? make_tar_gz({file("Emberwick.AppImage", kArchived, kArchivedMode)}) : kElf;
    const std::string& fresh = road.gzip ? kArchived : kElf;
    const unsigned fresh_mode = kOldMode;
    std::vector<std::optional<S>> kills(road.steps.begin(), road.steps.end());
    kills.push_back(std::nullopt);  // and a run that ends by itself
    for (const auto& kill : kills) {
      reset();
      const std::string where = std::string(road.name) + ", killed before " + (kill ? step_name(*kill) : "nothing");
      const std::string ended = install_killed_at(package, options(PackageKind::AppImage), road.faults, kill);
      EXPECT_EQ(ended, kill ? "killed" : "ok") << where;
      const std::string state = program_state(fresh, fresh_mode);
      if (kill && kill == road.gap && state == "missing") {
        // Without links or exchange the path is empty for one rename; the backup is whole.
        const auto dirs = entries_of(tmp_);
        ASSERT_EQ(dirs.size(), 1u) << where;
        EXPECT_EQ(read_file(tmp_ / dirs[0] / "current_app.AppImage"), kOld) << where;
        EXPECT_EQ(mode_of(tmp_ / dirs[0] / "current_app.AppImage"), kOldMode) << where;
        continue;
      }
      EXPECT_TRUE(state == "old" || state == "new") << where << ": " << state;
      if (!kill) {
        EXPECT_EQ(state, "new") << where;
      }
      // Nothing partial next to the program, at most the whole old one under its kept name;
      // at most the one temporary directory, private.
      auto beside = entries_of(exe_.parent_path());
      std::erase(beside, exe_.filename().string());
      if (!beside.empty()) {
        EXPECT_EQ(beside, kept_beside(exe_)) << where;
        EXPECT_EQ(read_file(ew::kept_program_path(exe_)), kOld) << where;
        EXPECT_EQ(mode_of(ew::kept_program_path(exe_)), kOldMode) << where;
      }
      if (!kill) {
        EXPECT_EQ(beside, kept_beside(exe_)) << where;
      }
      EXPECT_TRUE(fs::is_empty(cache_)) << where;
      const auto dirs = entries_of(tmp_);
      EXPECT_LE(dirs.size(), kill ? 1u : 0u) << where;
      for (const auto& d : dirs) {
        EXPECT_EQ(mode_of(tmp_ / d), std::nullopt);  // a directory
        struct stat st {};
        ::stat((tmp_ / d).c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << where;
        for (const auto& name : entries_of(tmp_ / d))
          EXPECT_TRUE(name == "current_app.AppImage" || name == "new_app.AppImage") << where << ": " << name;
      }
    }
  }
}

TEST_F(InstallFaultsTest, AppImageOnAFullFileSystem) {
  SmallTmpfs small(root_ / "small", "1m");
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  use_locations(root_ / "small");
  const std::string big(2 << 20, 'b');
  const std::string elf = kElf + big;
  struct Case {
    const char* name;
    std::string package;
  };
  const std::vector<Case> cases = {
      {"ELF larger than the free space", elf},
      {"archive entry larger than the free space", make_tar_gz({file("Big.AppImage", elf, 0755)})},
  };
  for (const auto& c : cases) {
    reset();
    EXPECT_EQ(outcome(install_update(bytes(c.package), options(PackageKind::AppImage))),
              "No space left on device")
        << c.name;
    EXPECT_EQ(program_state(elf, 0755), "old") << c.name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
  }
  // What fits still installs: the backup is a link and the kept program the same file,
  // they take no room of their own.
  reset();
  const std::string fits = kElf + std::string(600 << 10, 'f');
  EXPECT_EQ(outcome(install_update(bytes(fits), options(PackageKind::AppImage))), "ok");
  EXPECT_EQ(program_state(fits, kOldMode), "new");
  EXPECT_EQ(leftovers(), kept_beside(exe_));
}

// ---- Debian and RPM packages ----

struct PackageCase {
  const char* name;
  PackageKind kind;
  std::vector<std::string> tools;          // fakes on PATH
  std::map<std::string, std::string> env;  // their answers
  std::vector<Fault> faults;
  std::vector<std::string> log;  // package paths as <tmp>, <cache> or <app>
  std::string expected;
};

TEST_F(InstallFaultsTest, PackageStepFailures) {
  const std::vector<std::string> all = {"pkexec", "zenity", "kdialog", "sudo", "dpkg", "rpm"};
  const std::string zenity = "zenity --password --title=Authentication Required --text=Enter your password to install the update:";
  const std::string kdialog = "kdialog --password Enter your password to install the update:";
  const std::vector<std::string> pkexec_installs = {"pkexec dpkg -i <tmp>", "dir-mode 700", "dpkg -i <tmp>", "stdin null"};
  const std::map<std::string, std::string> pkexec_refused = {{"EW_FAKE_PKEXEC_EXIT", "126"}};
  auto with = [](std::map<std::string, std::string> a, const std::map<std::string, std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const std::vector<PackageCase> cases = {
      {"pkexec installs", PackageKind::Deb, all, {}, {}, pkexec_installs, "ok"},
      {"rpm through pkexec", PackageKind::Rpm, all, {}, {},
       {"pkexec rpm -U <tmp>", "dir-mode 700", "rpm -U <tmp>", "stdin null"}, "ok"},
      {"no temporary directory in TMPDIR", PackageKind::Deb, all, {}, {{S::MakeTempDir, EACCES, 1}},
       {"pkexec dpkg -i <cache>", "dir-mode 700", "dpkg -i <cache>", "stdin null"}, "ok"},
      {"none in TMPDIR or the cache", PackageKind::Deb, all, {},
       {{S::MakeTempDir, EACCES, 1}, {S::MakeTempDir, ENOENT, 2}},
       {"pkexec dpkg -i <app>", "dir-mode 700", "dpkg -i <app>", "stdin null"}, "ok"},
      {"no temporary directory anywhere", PackageKind::Deb, all, {}, {{S::MakeTempDir, EACCES, 0}}, {},
       "failed to create temporary directory"},
      {"directory mode refused in TMPDIR", PackageKind::Rpm, all, {}, {{S::SetTempDirMode, EPERM, 1}},
       {"pkexec rpm -U <cache>", "dir-mode 700", "rpm -U <cache>", "stdin null"}, "ok"},
      {"package.deb not writable in TMPDIR", PackageKind::Deb, all, {}, {{S::WritePackage, ENOSPC, 1}},
       {"pkexec dpkg -i <cache>", "dir-mode 700", "dpkg -i <cache>", "stdin null"}, "ok"},
      {"package.deb not writable anywhere", PackageKind::Deb, all, {}, {{S::WritePackage, ENOSPC, 0}}, {},
       "failed to create temporary directory"},
      {"pkexec refused, zenity password, sudo -S installs", PackageKind::Deb, all,
       with(pkexec_refused, {{"EW_FAKE_ZENITY_PASSWORD", "pw"}, {"EW_FAKE_SUDO_S_EXIT", "0"}}), {},
       {"pkexec dpkg -i <tmp>", "dir-mode 700", zenity, "sudo -S -v", "stdin[pw", "]",
        "sudo -n dpkg -i <tmp>", "dpkg -i <tmp>", "stdin null"},
       "ok"},
      {"pkexec missing", PackageKind::Deb, {"zenity", "sudo", "dpkg"},
       {{"EW_FAKE_ZENITY_PASSWORD", "pw"}, {"EW_FAKE_SUDO_S_EXIT", "0"}}, {},
       {zenity, "sudo -S -v", "stdin[pw", "]", "sudo -n dpkg -i <tmp>", "dpkg -i <tmp>", "stdin null"}, "ok"},
      {"pkexec not startable", PackageKind::Deb, all, {{"EW_FAKE_ZENITY_PASSWORD", "pw"}, {"EW_FAKE_SUDO_S_EXIT", "0"}},
       {{S::RunPkexec, EAGAIN}}, {zenity, "sudo -S -v", "stdin[pw", "]", "sudo -n dpkg -i <tmp>", "dpkg -i <tmp>", "stdin null"}, "ok"},
      {"package tool fails under pkexec, then under sudo", PackageKind::Deb, all,
       {{"EW_FAKE_ZENITY_EXIT", "1"}, {"EW_FAKE_KDIALOG_EXIT", "1"}, {"EW_FAKE_TOOL_EXIT", "1"}}, {},
       {"pkexec dpkg -i <tmp>", "dir-mode 700", "dpkg -i <tmp>", "stdin null", zenity, kdialog, "sudo dpkg -i <tmp>",
        "dpkg -i <tmp>", "stdin null"},
       "Failed to install package"},
      {"zenity cancelled, kdialog password", PackageKind::Deb, all,
       with(pkexec_refused, {{"EW_FAKE_ZENITY_EXIT", "1"}, {"EW_FAKE_KDIALOG_PASSWORD", "pw"},
                             {"EW_FAKE_SUDO_S_EXIT", "0"}}),
       {},
       {"pkexec dpkg -i <tmp>", "dir-mode 700", zenity, kdialog, "sudo -S -v", "stdin[pw", "]",
        "sudo -n dpkg -i <tmp>", "dpkg -i <tmp>", "stdin null"},
       "ok"},
      {"zenity not startable, kdialog password", PackageKind::Rpm, {"kdialog", "sudo", "rpm", "zenity"},
       {{"EW_FAKE_KDIALOG_PASSWORD", "pw"}, {"EW_FAKE_SUDO_S_EXIT", "0"}}, {{S::AskZenity, EAGAIN}},
       {kdialog, "sudo -S -v", "stdin[pw", "]", "sudo -n rpm -U <tmp>", "rpm -U <tmp>", "stdin null"}, "ok"},
      {"dialogs missing: plain sudo", PackageKind::Deb, {"sudo", "dpkg"}, {}, {},
       {"sudo dpkg -i <tmp>", "dpkg -i <tmp>", "stdin null"}, "ok"},
      {"both dialogs cancelled: plain sudo", PackageKind::Deb, all,
       with(pkexec_refused, {{"EW_FAKE_ZENITY_EXIT", "1"}, {"EW_FAKE_KDIALOG_EXIT", "1"}}), {},
       {"pkexec dpkg -i <tmp>", "dir-mode 700", zenity, kdialog, "sudo dpkg -i <tmp>", "dpkg -i <tmp>", "stdin null"}, "ok"},
      {"cached credentials: the password is never read, the tool reads the null device", PackageKind::Deb, all,
       with(pkexec_refused, {{"EW_FAKE_ZENITY_PASSWORD", "pw"}, {"EW_FAKE_SUDO_CACHED", "1"}}), {},
       {"pkexec dpkg -i <tmp>", "dir-mode 700", zenity, "sudo -S -v", "sudo -n dpkg -i <tmp>", "dpkg -i <tmp>",
        "stdin null"},
       "ok"},
      {"package tool fails under sudo -n, then under sudo", PackageKind::Deb, {"zenity", "sudo", "dpkg"},
       {{"EW_FAKE_ZENITY_PASSWORD", "pw"}, {"EW_FAKE_SUDO_S_EXIT", "0"}, {"EW_FAKE_TOOL_EXIT", "1"}}, {},
       {zenity, "sudo -S -v", "stdin[pw", "]", "sudo -n dpkg -i <tmp>", "dpkg -i <tmp>", "stdin null",
        "sudo dpkg -i <tmp>", "dpkg -i <tmp>", "stdin null"},
       "Failed to install package"},
      {"sudo -n not startable", PackageKind::Deb, {"zenity", "sudo", "dpkg"},
       {{"EW_FAKE_ZENITY_PASSWORD", "pw"}, {"EW_FAKE_SUDO_S_EXIT", "0"}}, {{S::RunSudoNoPrompt, ENOMEM}},
       {zenity, "sudo -S -v", "stdin[pw", "]"}, "Cannot allocate memory"},
      {"sudo -S refuses the password, plain sudo installs", PackageKind::Deb, {"kdialog", "sudo", "dpkg"},
       {{"EW_FAKE_KDIALOG_PASSWORD", "pw"}, {"EW_FAKE_SUDO_S_EXIT", "1"}}, {},
       {kdialog, "sudo -S -v", "stdin[pw", "]", "sudo dpkg -i <tmp>", "dpkg -i <tmp>", "stdin null"}, "ok"},
      {"sudo missing with a password", PackageKind::Deb, {"zenity"}, {{"EW_FAKE_ZENITY_PASSWORD", "pw"}}, {},
       {zenity}, "No such file or directory"},
      {"sudo -S not startable", PackageKind::Deb, all, with(pkexec_refused, {{"EW_FAKE_ZENITY_PASSWORD", "pw"}}),
       {{S::RunSudoWithPassword, ENOMEM}}, {"pkexec dpkg -i <tmp>", "dir-mode 700", zenity},
       "Cannot allocate memory"},
      {"last sudo missing", PackageKind::Rpm, {"pkexec"}, pkexec_refused, {},
       {"pkexec rpm -U <tmp>", "dir-mode 700"}, "No such file or directory"},
      {"last sudo not startable", PackageKind::Deb, {"sudo", "dpkg"}, {}, {{S::RunSudo, EAGAIN}}, {},
       "Resource temporarily unavailable"},
      {"last sudo fails", PackageKind::Deb, {"kdialog", "sudo", "dpkg"},
       {{"EW_FAKE_KDIALOG_PASSWORD", "pw"}, {"EW_FAKE_SUDO_EXIT", "1"}}, {},
       {kdialog, "sudo -S -v", "stdin[pw", "]", "sudo dpkg -i <tmp>"}, "Failed to install package"},
  };
  int run = 0;
  for (const auto& c : cases) {
    reset();
    const std::string tag = std::to_string(run++);
    const fs::path log = root_ / ("log-" + tag);
    ScopedEnv scoped;
    unset_fake_vars(scoped);
    scoped.set("PATH", fake_bin(c.tools, tag).string());
    scoped.set("EW_FAKE_TOOL_LOG", log.string());
    scoped.set("EW_FAKE_RUN_TOOL", "1");
    for (const auto& [k, v] : c.env) scoped.set(k, v);

    FaultHook hook{c.faults};
    InstallOptions o = options(c.kind);
    o.before_step = hook;
    const std::string& package = c.kind == PackageKind::Deb ? kDeb : kRpm;
    EXPECT_EQ(outcome(install_update(bytes(package), o)), c.expected) << c.name;
    EXPECT_EQ(hook.unfired(), "") << c.name << ": these faults were never reached";
    EXPECT_EQ(tool_log(log), c.log) << c.name;
    // The tool got the whole package; the temporary directory is gone in every case.
    if (fs::exists(log.string() + ".installed")) {
      EXPECT_EQ(read_file(log.string() + ".installed"), package) << c.name;
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(program_state("", 0), "old") << c.name;
  }
}

TEST_F(InstallFaultsTest, PackageOnAFullFileSystem) {
  SmallTmpfs small(root_ / "small", "1m");
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  const fs::path disk_cache = cache_;
  use_locations(root_ / "small");
  const std::string big = kDeb + std::string(2 << 20, 'd');
  struct Case {
    const char* name;
    bool cache_on_disk;
    std::vector<std::string> log;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"TMPDIR full, the cache has room", true,
       {"pkexec dpkg -i <cache>", "dir-mode 700", "dpkg -i <cache>", "stdin null"}, "ok"},
      {"every location full", false, {}, "failed to create temporary directory"},
  };
  int run = 0;
  for (const auto& c : cases) {
    cache_ = c.cache_on_disk ? disk_cache : root_ / "small" / "cache";
    env_["XDG_CACHE_HOME"] = cache_.string();
    reset();
    const std::string tag = "full" + std::to_string(run++);
    const fs::path log = root_ / ("log-" + tag);
    ScopedEnv scoped;
    unset_fake_vars(scoped);
    scoped.set("PATH", fake_bin({"pkexec", "dpkg"}, tag).string());
    scoped.set("EW_FAKE_TOOL_LOG", log.string());
    scoped.set("EW_FAKE_RUN_TOOL", "1");
    EXPECT_EQ(outcome(install_update(bytes(big), options(PackageKind::Deb))), c.expected) << c.name;
    EXPECT_EQ(tool_log(log), c.log) << c.name;
    if (c.expected == "ok") {
      EXPECT_EQ(read_file(log.string() + ".installed"), big) << c.name;
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(program_state("", 0), "old") << c.name;
  }
}

TEST_F(InstallFaultsTest, PackageSurvivesSigkillBetweenSteps) {
  // Every step is reached: pkexec refused, zenity cancelled, kdialog answers, sudo -S
  // refuses, plain sudo installs.
  ScopedEnv scoped;
  unset_fake_vars(scoped);
  scoped.set("PATH", fake_bin({"pkexec", "zenity", "kdialog", "sudo", "dpkg"}, "kill").string());
  scoped.set("EW_FAKE_RUN_TOOL", "1");
  scoped.set("EW_FAKE_PKEXEC_EXIT", "126");
  scoped.set("EW_FAKE_ZENITY_EXIT", "1");
  scoped.set("EW_FAKE_KDIALOG_PASSWORD", "pw");
  const std::vector<std::optional<S>> kills = {S::MakeTempDir, S::SetTempDirMode, S::WritePackage,
                                               S::RunPkexec,   S::AskZenity,      S::AskKdialog,
                                               S::RunSudoWithPassword, S::RunSudo, std::nullopt};
  int run = 0;
  for (const auto& kill : kills) {
    reset();
    const std::string where = std::string("killed before ") + (kill ? step_name(*kill) : "nothing");
    const fs::path log = root_ / ("log-kill" + std::to_string(run++));
    scoped.set("EW_FAKE_TOOL_LOG", log.string());
    EXPECT_EQ(install_killed_at(kDeb, options(PackageKind::Deb), {}, kill), kill ? "killed" : "ok") << where;
    EXPECT_EQ(program_state("", 0), "old") << where;
    // The tool ran only when the installation was allowed to finish.
    EXPECT_EQ(fs::exists(log.string() + ".installed"), !kill) << where;
    if (!kill) {
      EXPECT_EQ(read_file(log.string() + ".installed"), kDeb);
    }
    // A killed client cannot clean up: at most its one private directory is left.
    const auto dirs = entries_of(tmp_);
    EXPECT_LE(dirs.size(), kill ? 1u : 0u) << where;
    for (const auto& d : dirs) {
      struct stat st {};
      ::stat((tmp_ / d).c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << where;
      for (const auto& name : entries_of(tmp_ / d)) {
        EXPECT_EQ(name, "package.deb") << where;
        EXPECT_EQ(mode_of(tmp_ / d / name), 0600u) << where;
      }
    }
    EXPECT_TRUE(fs::is_empty(cache_)) << where;
  }
}

// ---- the sudo password ----

struct ProcScan {
  int sudo_s_seen = 0;  // scans that caught the fake sudo -S running
  std::vector<std::string> leaks;
};

// Looks for the secret in every process's command line and environment.
void scan_processes(const std::string& secret, ProcScan& scan) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& dir = it->path();
    const std::string pid = dir.filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    for (const char* what : {"cmdline", "environ"}) {
      const std::string text = read_proc_file(dir / what);
      if (text.find(secret) != std::string::npos)
        scan.leaks.push_back(pid + "/" + what + " of " + read_proc_file(dir / "comm"));
      if (std::string_view(what) == "cmdline" && text.find(std::string("/sudo\0-S\0", 9)) != std::string::npos)
        ++scan.sudo_s_seen;
    }
  }
}

TEST_F(InstallFaultsTest, SudoPasswordStaysSecret) {
  const std::string secret = "Ember-h\xC3\xA9mlig-7Qz!x9";
  const fs::path password_file = root_ / "password";
  write_file(password_file, "  " + secret + " \n", 0600);
  struct Case {
    const char* name;
    std::vector<std::string> tools;
    std::map<std::string, std::string> env;
    std::string expected;
    bool sudo_reads = true;  // false: sudo has cached credentials and asks for nothing
  };
  const std::vector<Case> cases = {
      {"zenity, sudo -S installs", {"zenity", "sudo", "dpkg"},
       {{"EW_FAKE_ZENITY_PASSWORD_FILE", password_file.string()}, {"EW_FAKE_SUDO_S_EXIT", "0"}}, "ok"},
      {"kdialog, sudo -S refuses, last sudo fails", {"pkexec", "zenity", "kdialog", "sudo", "dpkg"},
       {{"EW_FAKE_PKEXEC_EXIT", "126"}, {"EW_FAKE_ZENITY_EXIT", "1"},
        {"EW_FAKE_KDIALOG_PASSWORD_FILE", password_file.string()}, {"EW_FAKE_SUDO_EXIT", "1"}},
       "Failed to install package"},
      {"cached credentials: nobody reads the password", {"zenity", "sudo", "dpkg"},
       {{"EW_FAKE_ZENITY_PASSWORD_FILE", password_file.string()}, {"EW_FAKE_SUDO_CACHED", "1"}}, "ok", false},
  };
  int run = 0;
  for (const auto& c : cases) {
    reset();
    const std::string tag = "secret" + std::to_string(run++);
    const fs::path log = root_ / ("log-" + tag), env_log = root_ / ("env-" + tag);
    const fs::path out = root_ / ("out-" + tag), err = root_ / ("err-" + tag), result_file = root_ / ("result-" + tag);
    ScopedEnv scoped;
    unset_fake_vars(scoped);
    scoped.set("PATH", fake_bin(c.tools, tag).string());
    scoped.set("EW_FAKE_TOOL_LOG", log.string());
    scoped.set("EW_FAKE_ENV_LOG", env_log.string());
    scoped.set("EW_FAKE_RUN_TOOL", "1");
    scoped.set("EW_FAKE_SUDO_SLEEP", "0.3");
    for (const auto& [k, v] : c.env) scoped.set(k, v);

    // The client runs in a child whose standard streams go to files; the parent watches
    // every process meanwhile.
    const InstallOptions o = options(PackageKind::Deb);
    const pid_t pid = fork();
    if (pid == 0) {
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(2);
      const std::string text = outcome(install_update(bytes(kDeb), o));
      std::ofstream(result_file) << text;
      std::fflush(nullptr);
      _exit(0);
    }
    ProcScan scan;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      scan_processes(secret, scan);
      usleep(1000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    EXPECT_EQ(read_file(result_file), c.expected) << c.name;
    EXPECT_GT(scan.sudo_s_seen, 0) << c.name << ": the scan never saw sudo -S running";
    EXPECT_EQ(scan.leaks, std::vector<std::string>{}) << c.name;

    // sudo -S got it on its standard input (when it asked), and nothing else ever held it.
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const auto stdin_line = std::find(lines.begin(), lines.end(), "stdin[" + secret);
    if (c.sudo_reads) {
      ASSERT_NE(stdin_line, lines.end()) << c.name;
      lines.erase(stdin_line);
    }
    // An installing package tool read the null device.
    if (c.expected == "ok") {
      EXPECT_NE(std::find(lines.begin(), lines.end(), "stdin null"), lines.end()) << c.name;
    }
    for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << c.name << ": " << line;
    const std::string envs = read_file(env_log);
    EXPECT_FALSE(envs.empty()) << c.name;
    EXPECT_EQ(envs.find(secret), std::string::npos) << c.name;
    EXPECT_EQ(read_file(out).find(secret), std::string::npos) << c.name;
    EXPECT_EQ(read_file(err).find(secret), std::string::npos) << c.name;
    EXPECT_EQ(read_file(result_file).find(secret), std::string::npos) << c.name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
