#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_open/launcher.h"
#include "desktop_open/scheme_policy.h"
#include "platform/environment.h"
#include "proc_file.h"

namespace ew {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUrl = "https://gw.example/login?x=1#y";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Fields 3.. of /proc/PID/stat (state first), or empty when the process is gone.
std::vector<std::string> stat_fields(pid_t pid) {
  std::string text = test::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

std::vector<pid_t> zombie_children() {
  std::vector<pid_t> zombies;
  // Other programs come and go while the list is read.
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto fields = stat_fields(std::stoi(name));
    if (fields.size() > 1 && fields[0] == "Z" && std::stoi(fields[1]) == getpid()) {
      zombies.push_back(std::stoi(name));
    }
  }
  return zombies;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<LaunchCommand> desktop(std::string_view target = kUrl) {
  return launch_candidates(target, false, std::nullopt);
}

// Fake launchers are shell scripts in a private directory that is the whole PATH,
// so no real desktop program can be started; they call tools by absolute path.
class BrowserLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "ew-launcher-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    bin_ = dir_ / "bin";
    log_ = dir_ / "log";
    fs::create_directory(bin_);
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_path_) setenv("PATH", saved_path_->c_str(), 1);
    EXPECT_TRUE(eventually([] { return zombie_children().empty(); })) << "a launcher was left a zombie";
    fs::remove_all(dir_);
  }

  void reset_bin() {
    fs::remove_all(bin_);
    fs::create_directory(bin_);
    fs::remove(log_);
  }
  void script(const std::string& name, const std::string& body, fs::perms mode = fs::perms(0755)) {
    std::ofstream(bin_ / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin_ / name, mode);
  }
  // A launcher that notes its arguments in the log and then runs `body`.
  void launcher(const std::string& name, const std::string& body) {
    script(name, "echo \"" + name + " $*\" >> '" + log_.string() + "'\n" + body);
  }
  std::string log() const { return read_file(log_); }

  fs::path dir_, bin_, log_;
  std::optional<std::string> saved_path_;
};

TEST_F(BrowserLauncherTest, TriesLaunchersInOrderUntilOneTakesTheAddress) {
  const std::string url = kUrl;
  struct Row {
    const char* name;
    std::map<std::string, std::string> launchers;  // program -> script body
    std::optional<std::string> error;              // nullopt: success
    std::string log;
  } rows[] = {
      {"xdg-open succeeds alone", {{"xdg-open", "exit 0"}, {"gio", "exit 0"}}, std::nullopt,
       "xdg-open " + url + "\n"},
      {"gio when xdg-open is missing", {{"gio", "exit 0"}}, std::nullopt, "gio open " + url + "\n"},
      {"a late failure is not reported", {{"xdg-open", "/bin/sleep 0.05; exit 3"}, {"gio", "exit 0"}},
       std::nullopt, "xdg-open " + url + "\ngio open " + url + "\n"},
      {"the first failure is reported", {{"xdg-open", "exit 4"}, {"gio", "exit 2"}},
       "Launcher xdg-open " + url + " failed with exit status: 4",
       "xdg-open " + url + "\ngio open " + url + "\n"},
      {"a killed launcher is a failure", {{"xdg-open", "kill -9 $$"}},
       "Launcher xdg-open " + url + " failed with signal: 9 (SIGKILL)", "xdg-open " + url + "\n"},
      {"a failure outranks later start failures", {{"gnome-open", "exit 1"}},
       "Launcher gnome-open " + url + " failed with exit status: 1", "gnome-open " + url + "\n"},
      {"the last candidate still counts", {{"xdg-open", "exit 5"}, {"kde-open", "exit 0"}}, std::nullopt,
       "xdg-open " + url + "\nkde-open -- " + url + "\n"},
      {"nothing installed", {}, "kde-open: No such file or directory", ""},
  };
  // A grace period no loaded machine reaches, so every row's launchers end within it
  // and an answer well before it shows that their end was noticed.
  constexpr auto grace = std::chrono::milliseconds(30s);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset_bin();
    for (const auto& [program, body] : row.launchers) launcher(program, body);
    auto start = Clock::now();
    int ended = 0;
    auto result = run_launchers(desktop(), current_environment(), [&ended] { ++ended; }, grace);
    auto elapsed = Clock::now() - start;
    // Nothing of this opening runs any more, whatever its outcome.
    EXPECT_EQ(ended, 1);
    if (row.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *row.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
    EXPECT_EQ(log(), row.log);
    // Launchers that end are noticed at once, not after the grace period.
    EXPECT_LT(elapsed, grace / 2);
  }
}

TEST_F(BrowserLauncherTest, ReportsTheStartFailureOfTheLastCandidate) {
  // Not executable: the OS refuses to start it.
  script("kde-open", "exit 0", fs::perms(0644));
  auto result = run_launchers(desktop(), current_environment());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "kde-open: Permission denied");

  reset_bin();
  script("kde-open5", "exit 0", fs::perms(0644));
  result = run_launchers(desktop(), current_environment());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "kde-open: No such file or directory");
}

TEST_F(BrowserLauncherTest, LauncherStillRunningAfterGraceIsSuccessAndReapedLater) {
  const fs::path pidfile = dir_ / "pid";
  launcher("xdg-open", "echo $$ > '" + pidfile.string() + "'\nexec /bin/sleep 0.7");
  launcher("gio", "exit 0");
  auto start = Clock::now();
  std::atomic<int> ended{0};
  auto result = run_launchers(desktop(), current_environment(), [&ended] { ++ended; });
  auto elapsed = Clock::now() - start;
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(ended, 0) << "the launcher still runs";
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 600ms);
  EXPECT_EQ(log(), std::string("xdg-open ") + kUrl + "\n");

  ASSERT_TRUE(eventually([&] { return !read_file(pidfile).empty(); }));
  pid_t pid = std::stoi(read_file(pidfile));
  auto fields = stat_fields(pid);
  ASSERT_FALSE(fields.empty());
  EXPECT_NE(fields[0], "Z");

  // A reaper thread is waiting for it (the kernel keeps 15 bytes of the name).
  bool reaper_seen = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (test::read_proc_file(task.path() / "comm") == "open-launcher-w\n") reaper_seen = true;
  }
  EXPECT_TRUE(reaper_seen);

  // Once it ends it is collected, so it does not linger as a zombie, and the
  // opening is told, once.
  EXPECT_TRUE(eventually([&] { return stat_fields(pid).empty(); }));
  EXPECT_TRUE(eventually([&] { return ended == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ended, 1);
}

TEST_F(BrowserLauncherTest, LauncherIsDetachedFromTheClient) {
  const fs::path out = dir_ / "seen";
  const fs::path pidfile = dir_ / "pid";
  launcher("xdg-open",
           "a=$(/usr/bin/readlink /proc/$$/fd/0); b=$(/usr/bin/readlink /proc/$$/fd/1); "
           "c=$(/usr/bin/readlink /proc/$$/fd/2)\n"
           "read -r st < /proc/$$/stat; set -- $st\n"
           "if [ -e /proc/$$/fd/100 ]; then fd=leaked; else fd=clean; fi\n"
           "echo \"$a $b $c session=$6 tty=$7 pid=$$ $fd\" > '" + out.string() + "'\n"
           "echo $$ > '" + pidfile.string() + "'\n"
           "exec /bin/sleep 30");
  // A descriptor without close-on-exec must still not reach the launcher.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 100), 100);
  close(fd);
  auto result = run_launchers(desktop(), current_environment());
  close(100);
  ASSERT_TRUE(result.has_value()) << result.error();

  ASSERT_TRUE(eventually([&] { return !read_file(pidfile).empty(); }));
  pid_t pid = std::stoi(read_file(pidfile));
  EXPECT_EQ(read_file(out), "/dev/null /dev/null /dev/null session=" + std::to_string(pid) +
                                " tty=0 pid=" + std::to_string(pid) + " clean\n");
  // It outlives the attempt; the test ends it and the reaper collects it.
  std::this_thread::sleep_for(300ms);
  auto fields = stat_fields(pid);
  ASSERT_FALSE(fields.empty());
  EXPECT_NE(fields[0], "Z");
  kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return stat_fields(pid).empty(); }));
}

TEST_F(BrowserLauncherTest, PowerShellComesFirstOnlyUnderWsl) {
  launcher("powershell.exe",
           "echo \"target=$EMBERWICK_OPEN_TARGET wslenv=$WSLENV argc=$#\" >> '" + log_.string() + "'");
  launcher("xdg-open", "exit 0");

  ASSERT_TRUE(run_launchers(launch_candidates(kUrl, true, "USERPROFILE/p"), current_environment()).has_value());
  std::string first = log().substr(0, log().find('\n'));
  EXPECT_TRUE(first.starts_with("powershell.exe -NoProfile -NonInteractive -Command ")) << first;
  EXPECT_EQ(log().substr(log().find('\n') + 1),
            std::string("target=") + kUrl + " wslenv=EMBERWICK_OPEN_TARGET:USERPROFILE/p argc=4\n");
  // The target went only to the launcher, not into our own environment.
  EXPECT_EQ(std::getenv("EMBERWICK_OPEN_TARGET"), nullptr);

  fs::remove(log_);
  ASSERT_TRUE(run_launchers(launch_candidates(kUrl, false, "USERPROFILE/p"), current_environment()).has_value());
  EXPECT_EQ(log(), std::string("xdg-open ") + kUrl + "\n");
}

TEST(LaunchCandidates, GuardTargetsThatLookLikeOptions) {
  auto list = launch_candidates("-n", false, std::nullopt);
  std::vector<std::string> lines;
  for (const auto& c : list) lines.push_back(render_command_line(c));
  EXPECT_EQ(lines, (std::vector<std::string>{"xdg-open ./-n", "gio open ./-n", "gnome-open ./-n",
                                              "kde-open6 -- -n", "kde-open5 -- -n", "kde-open -- -n"}));
  EXPECT_EQ(render_command_line({"xdg-open", {"a b", "it's"}, {}}), "xdg-open 'a b' 'it'\\''s'");
}

TEST(LaunchCandidates, WslEnvCarriesTheTargetVariable) {
  struct Row {
    std::optional<std::string_view> existing;
    std::string wslenv;
  } rows[] = {
      {std::nullopt, "EMBERWICK_OPEN_TARGET"},
      {"", "EMBERWICK_OPEN_TARGET"},
      {"USERPROFILE/p:FOO", "EMBERWICK_OPEN_TARGET:USERPROFILE/p:FOO"},
  };
  for (const auto& row : rows) {
    auto list = launch_candidates(kUrl, true, row.existing);
    ASSERT_EQ(list.size(), 7u);
    ASSERT_EQ(list[0].program, "powershell.exe");
    // A target starting with "-" is never an argument of the script.
    using Env = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(list[0].env, (Env{{"EMBERWICK_OPEN_TARGET", kUrl}, {"WSLENV", row.wslenv}}));
    EXPECT_EQ(list[1].program, "xdg-open");
  }
}

TEST(LaunchEnvironment, TheCommandsVariablesReplaceOnlyTheirOwnNames) {
  const std::vector<std::string> base = {"PATH=/usr/bin", "WSLENV=", "WSLENVX=kept", "WSLENV",
                                         "EMBERWICK_OPEN_TARGET=old", "HOME=/h"};
  EXPECT_EQ(environment_with(base, {{"EMBERWICK_OPEN_TARGET", kUrl}, {"WSLENV", "EMBERWICK_OPEN_TARGET"}}),
            (std::vector<std::string>{"PATH=/usr/bin", "WSLENVX=kept", "WSLENV", "HOME=/h",
                                      std::string("EMBERWICK_OPEN_TARGET=") + kUrl, "WSLENV=EMBERWICK_OPEN_TARGET"}));
  EXPECT_EQ(environment_with(base, {}), base);
}

TEST(WslProbe, NeedsMicrosoftKernelOutsideDocker) {
  std::string tmpl = (fs::path(::testing::TempDir()) / "ew-wsl-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  struct Row {
    const char* name;
    std::optional<std::string> osrelease, version, cgroup;
    bool dockerenv;
    bool wsl;
  } rows[] = {
      {"WSL2 release", "5.15.153.1-microsoft-standard-WSL2\n", std::nullopt, "0::/\n", false, true},
      {"WSL1 version only", std::nullopt, "Linux version 4.4.0-19041-Microsoft (Microsoft@Microsoft.com)\n",
       std::nullopt, false, true},
      {"plain Linux", "6.1.0-18-amd64\n", "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org)\n",
       "0::/user.slice\n", false, false},
      {"Docker env file", "5.15.153.1-microsoft-standard-WSL2\n", std::nullopt, "0::/\n", true, false},
      {"Docker cgroup", "5.15.153.1-microsoft-standard-WSL2\n", std::nullopt, "12:cpu:/docker/4f2a\n", false,
       false},
      {"nothing readable", std::nullopt, std::nullopt, std::nullopt, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir / "p");
    fs::create_directory(dir / "p");
    WslProbePaths paths{(dir / "p/osrelease").string(), (dir / "p/version").string(),
                        (dir / "p/dockerenv").string(), (dir / "p/cgroup").string()};
    if (row.osrelease) std::ofstream(paths.osrelease) << *row.osrelease;
    if (row.version) std::ofstream(paths.version) << *row.version;
    if (row.cgroup) std::ofstream(paths.cgroup) << *row.cgroup;
    if (row.dockerenv) std::ofstream(paths.dockerenv) << "";
    EXPECT_EQ(detect_wsl(paths), row.wsl);
  }
  fs::remove_all(dir);
}

TEST(OpenScope, AllowsMailTelephoneAndWebOnly) {
  for (const char* url : {"mailto:a@gw.example", "tel:+84123", "http://gw.example", "https://gw.example/x",
                          "https://"}) {
    EXPECT_TRUE(check_open_scope(url).has_value()) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://gw.example", "ftp://gw.example",
                          "", " https://gw.example", "ember://localhost/index.html"}) {
    auto result = check_open_scope(url);
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(result.error(), std::string("Not allowed to open url ") + url);
  }
}

}  // namespace
}  // namespace ew
