// The watch over a new program's start after an AppImage update, run in a child process
// against small shell-script programs: the path always holds a whole program, the old
// one comes back when the new one ends, hangs or cannot start, and nothing is left
// behind, whatever moment the watcher is killed at.
#include "update/install/restart_watch.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "update/install/kept_program.h"

namespace ew {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& data, unsigned mode) {
  std::ofstream(p, std::ios::binary) << data;
  fs::permissions(p, fs::perms(mode));
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool running(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

enum class NewProgram { Ready, Exits, Hangs, NotExecutable };

// app/Emberwick.AppImage is the new program, its kept name the old one; each writes what
// it saw into the scratch directory.
class RestartWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ew-restart-watch-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ / "app");
    program_ = root_ / "app" / "Emberwick.AppImage";
  }
  void TearDown() override {
    if (auto pid = new_pid()) ::kill(*pid, SIGKILL);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string new_script(NewProgram kind) const {
    const std::string pid_file = (root_ / "new.pid").string();
    std::string body = "#!/bin/sh\necho $$ > '" + pid_file + "'\n";
    switch (kind) {
      case NewProgram::Ready: return body + "printf R >&3\nexec sleep 600\n";
      case NewProgram::Exits: return body + "exit 3\n";
      case NewProgram::Hangs: return body + "exec sleep 600\n";
      case NewProgram::NotExecutable: return body;
    }
    return body;
  }
  // The report is written aside and renamed into place, so a reader never sees half of it.
  std::string old_script() const {
    const std::string report = (root_ / "old-started").string();
    return "#!/bin/sh\n{ for a in \"$@\"; do echo \"arg:$a\"; done; echo \"APPIMAGE=$APPIMAGE\";"
           " echo \"APPDIR=$APPDIR\"; echo \"ready=${EMBERWICK_READY_FD-none}\"; } > '" +
           report + ".part' && mv '" + report + ".part' '" + report + "'\n";
  }

  void install(NewProgram kind) const {
    for (const auto& e : fs::directory_iterator(root_ / "app")) fs::remove(e.path());
    for (const char* f : {"new.pid", "old-started", "notified", "seen"}) fs::remove(root_ / f);
    write_file(program_, new_script(kind), kind == NewProgram::NotExecutable ? 0644 : 0755);
    write_file(kept_program_path(program_), old_script(), 0755);
  }

  RestartRecord record(std::chrono::milliseconds limit) const {
    RestartRecord r;
    r.program = program_.string();
    r.args = {program_.string(), "--flag", "two words"};
    r.environment = {"PATH=/usr/bin:/bin", "APPIMAGE=" + program_.string(), "APPDIR=/tmp/.mount_Ember0"};
    r.new_version = "9.0.0";
    r.old_version = "1.1.3";
    r.ready_limit = limit;
    return r;
  }

  // Runs the watcher in a child, killed before `kill_at` if given; "exit N" or "killed".
  std::string watch(const RestartRecord& r, std::optional<WatchStep> kill_at = std::nullopt) const {
    const fs::path seen = root_ / "seen";
    const fs::path notified = root_ / "notified";
    const fs::path pid_file = root_ / "new.pid";
    const pid_t child = fork();
    if (child == 0) {
      WatchHooks hooks;
      hooks.before = [=](WatchStep step) {
        if (step == WatchStep::StartOld) {
          // Never two windows: the new program is gone, reaped, before the old one starts.
          const std::string pid = read_file(pid_file);
          const bool gone = pid.empty() || !fs::exists("/proc/" + std::to_string(std::atoi(pid.c_str())));
          std::ofstream(seen) << (gone ? "new gone" : "new still there");
        }
        if (kill_at && step == *kill_at) ::raise(SIGKILL);
      };
      hooks.notify = [=](const std::string& summary, const std::string& body) {
        std::ofstream(notified) << summary << "|" << body;
      };
      _exit(watch_restart(r, hooks));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? "killed" : "signal";
    return "exit " + std::to_string(WEXITSTATUS(status));
  }

  std::optional<pid_t> new_pid() const {
    const std::string text = read_file(root_ / "new.pid");
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::atoi(text.c_str()));
  }
  // "old", "new" or what else the path holds.
  std::string at_path(NewProgram kind) const {
    if (!fs::exists(program_)) return "missing";
    const std::string data = read_file(program_);
    if (data == old_script()) return "old";
    if (data == new_script(kind)) return "new";
    return "other: " + data;
  }
  // Waits for a file a started program writes; programs run on their own clock.
  std::string wait_for_file(const fs::path& p) const {
    for (int i = 0; i < 500 && !fs::exists(p); ++i) ::usleep(10'000);
    for (int i = 0; i < 100; ++i) {
      std::string text = read_file(p);
      if (!text.empty()) return text;
      ::usleep(10'000);
    }
    return {};
  }

  fs::path root_, program_;
};

TEST_F(RestartWatchTest, OldProgramComesBackUnlessTheNewOneSaysReady) {
  struct Case {
    const char* name;
    NewProgram kind;
    std::chrono::milliseconds limit;
    const char* at_path;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"ready", NewProgram::Ready, 10s, "new", false},
      {"exits at once", NewProgram::Exits, 10s, "old", true},
      {"never ready", NewProgram::Hangs, 400ms, "old", true},
      {"cannot be started", NewProgram::NotExecutable, 10s, "old", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.kind);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(watch(record(c.limit)), "exit 0");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(at_path(c.kind), c.at_path);
    EXPECT_EQ(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // Nothing beside the program, either way.
    EXPECT_EQ(entries_of(root_ / "app"), std::vector<std::string>{"Emberwick.AppImage"});
    if (c.restored) {
      // Started again as the process that updated was: same arguments and environment,
      // and no hand-over descriptor of its own.
      EXPECT_EQ(wait_for_file(root_ / "old-started"),
                "arg:--flag\narg:two words\nAPPIMAGE=" + program_.string() +
                    "\nAPPDIR=/tmp/.mount_Ember0\nready=none\n");
      EXPECT_EQ(read_file(root_ / "notified"), "Không thể khởi động phiên bản 9.0.0|Đã khôi phục phiên bản 1.1.3.");
      if (c.kind != NewProgram::NotExecutable) {
        EXPECT_EQ(read_file(root_ / "seen"), "new gone");
      }
    } else {
      EXPECT_FALSE(fs::exists(root_ / "old-started"));
      EXPECT_FALSE(fs::exists(root_ / "notified"));
      EXPECT_TRUE(running(new_pid().value_or(-1))) << "the new program goes on";
    }
    if (c.kind == NewProgram::Hangs) {
      EXPECT_GE(took, c.limit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
      EXPECT_LT(took, c.limit + 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    }
    if (auto pid = new_pid()) ::kill(*pid, SIGKILL);
  }
}

TEST_F(RestartWatchTest, WithoutAKeptProgramTheNewOneJustStarts) {
  install(NewProgram::Exits);
  fs::remove(kept_program_path(program_));
  EXPECT_EQ(watch(record(10s)), "exit 0");
  EXPECT_FALSE(wait_for_file(root_ / "new.pid").empty());
  EXPECT_EQ(at_path(NewProgram::Exits), "new");
  EXPECT_FALSE(fs::exists(root_ / "notified"));
}

TEST_F(RestartWatchTest, OnlyTheKeptProgramThatWasCheckedGoesBack) {
  install(NewProgram::Exits);
  const fs::path kept = kept_program_path(program_);
  auto held = KeptProgram::hold(program_);
  ASSERT_TRUE(held.has_value()) << held.error();
  ASSERT_TRUE(held->has_value());
  // Another file takes the kept name after the check.
  write_file(root_ / "other", "#!/bin/sh\necho other\n", 0755);
  fs::rename(root_ / "other", kept);
  auto back = (*held)->restore();
  EXPECT_FALSE(back.has_value());
  EXPECT_EQ(at_path(NewProgram::Exits), "new") << "the path keeps what it had";
  EXPECT_EQ(read_file(kept), "#!/bin/sh\necho other\n");
}

TEST(KeptProgramPlace, OnlyADirectoryOthersCannotChangeUnderUsKeepsIt) {
  struct Case {
    unsigned mode;
    bool keeps;
  } cases[] = {{0755, true}, {0700, true}, {0775, false}, {0757, false}, {0777, false}, {01777, true}, {01775, true}};
  for (const auto& c : cases) EXPECT_EQ(may_keep_program_in(c.mode), c.keeps) << std::oct << c.mode;
}

TEST_F(RestartWatchTest, KilledAtAnyStepLeavesOneWholeProgramAndALaterStartCleansUp) {
  struct Case {
    WatchStep kill_at;
    NewProgram kind;
    const char* at_path;  // right after the kill
  };
  const std::vector<Case> cases = {
      {WatchStep::Hold, NewProgram::Ready, "new"},       {WatchStep::StartNew, NewProgram::Ready, "new"},
      {WatchStep::Waiting, NewProgram::Hangs, "new"},    {WatchStep::RemoveKept, NewProgram::Ready, "new"},
      {WatchStep::StopNew, NewProgram::Exits, "new"},    {WatchStep::Restore, NewProgram::Exits, "new"},
      {WatchStep::StartOld, NewProgram::Exits, "old"},   {WatchStep::Notify, NewProgram::Exits, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("killed before step " + std::to_string(static_cast<int>(c.kill_at)));
    install(c.kind);
    EXPECT_EQ(watch(record(10s), c.kill_at), "killed");
    EXPECT_EQ(at_path(c.kind), c.at_path);
    auto beside = entries_of(root_ / "app");
    std::erase(beside, "Emberwick.AppImage");
    if (!beside.empty()) {
      EXPECT_EQ(beside, std::vector<std::string>{kept_program_path(program_).filename().string()});
      EXPECT_EQ(read_file(kept_program_path(program_)), old_script());
    }
    // The watcher's lock went with it: the next start that gets up removes what is left.
    auto removed = remove_unheld_kept_program(program_);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, !beside.empty());
    EXPECT_EQ(entries_of(root_ / "app"), std::vector<std::string>{"Emberwick.AppImage"});
    // A new program started before the kill runs on: it may not have written its pid yet.
    if (c.kill_at == WatchStep::Waiting) (void)wait_for_file(root_ / "new.pid");
    if (auto pid = new_pid()) ::kill(*pid, SIGKILL);
  }
}

TEST(RestartRecord, CrossesTheExecByteForByte) {
  RestartRecord r;
  r.program = "/home/an/Ứng dụng/Emberwick.AppImage";
  // Arguments and variables are bytes, not text: Latin-1, empty, '=' inside a value.
  r.args = {r.program, "", "--x=\xe9t\xe9", "a\nb"};
  r.environment = {"APPIMAGE=" + r.program, "LANG=vi_VN.UTF-8", "OLD=caf\xe9", "EMPTY=", "EQ=a=b"};
  r.new_version = "9.0.0-rc.1+build.7";
  r.old_version = "1.1.3";
  r.ready_limit = 1234ms;
  const std::string encoded = encode_restart_record(r);
  auto back = decode_restart_record(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->program, r.program);
  EXPECT_EQ(back->args, r.args);
  EXPECT_EQ(back->environment, r.environment);
  EXPECT_EQ(back->new_version, r.new_version);
  EXPECT_EQ(back->old_version, r.old_version);
  EXPECT_EQ(back->ready_limit, r.ready_limit);

  // Anything cut short or added to is not a record: the process starts as a client.
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, encoded.size() / 2, encoded.size() - 1})
    EXPECT_FALSE(decode_restart_record(encoded.substr(0, cut))) << cut;
  EXPECT_FALSE(decode_restart_record(encoded + "extra"s + '\0'));
  EXPECT_FALSE(decode_restart_record("something else\0"s));
}

TEST_F(RestartWatchTest, AStartLeavesAKeptProgramItsWatcherHolds) {
  install(NewProgram::Ready);
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    auto held = KeptProgram::hold(program_);
    const char ok = held && *held ? 'h' : 'x';
    (void)::write(to_parent[1], &ok, 1);
    char c;
    (void)::read(to_child[0], &c, 1);  // until told, or killed
    _exit(0);
  }
  char got = 0;
  ASSERT_EQ(::read(to_parent[0], &got, 1), 1);
  ASSERT_EQ(got, 'h');
  auto while_held = remove_unheld_kept_program(program_);
  ASSERT_TRUE(while_held) << while_held.error();
  EXPECT_FALSE(*while_held);
  EXPECT_TRUE(fs::exists(kept_program_path(program_)));

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  auto after = remove_unheld_kept_program(program_);
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(*after);
  EXPECT_FALSE(fs::exists(kept_program_path(program_)));
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

}  // namespace
}  // namespace ew
