// spawn_exact and exec_exact: the restart's ways to start one file with exactly the
// arguments, environment and descriptors it is given, whatever this process blocks or ignores.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ew {
namespace {

namespace fs = std::filesystem;

class SpawnExactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ew-spawn-exact-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    report_ = root_ / "report";
    // Reports its arguments, environment, whether it holds the stray file, what 3 and 4
    // hold, and the blocked and ignored signal masks.
    script_ = root_ / "report.sh";
    std::ofstream(script_) << "#!/bin/sh\nexec > '" << report_.string() << "'\n"
                           << "for a in \"$@\"; do echo \"arg:$a\"; done\nenv | sort\n"
                           << "echo stray:$(ls -l /proc/$$/fd | grep -c stray)\n"
                           << "cat <&3; cat <&4\n"
                           // Read by the shell itself: a child's look would catch the shell
                           // inside a fork, when it blocks every signal for a moment.
                           << "while IFS= read -r line; do case \"$line\" in SigBlk:*|SigIgn:*) "
                              "echo \"$line\";; esac; done < /proc/$$/status\n";
    fs::permissions(script_, fs::perms(0755));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static int readable(const std::string& text, const fs::path& at) {
    std::ofstream(at) << text;
    return ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
  }
  fs::path root_, report_, script_;
};

TEST_F(SpawnExactTest, StartsTheFileWithExactlyWhatItIsGiven) {
  // Passed in an order that would clobber one with a plain dup2 of each in turn.
  const int first = readable("first\n", root_ / "first");
  const int second = readable("second\n", root_ / "second");
  const int stray = readable("", root_ / "stray");
  ASSERT_EQ(::fcntl(stray, F_SETFD, 0), 0);  // not close-on-exec, and not passed
  ASSERT_GE(stray, 0);

  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGCHLD);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  struct sigaction ignore {}, old_pipe {}, old_hup {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGHUP, &ignore, &old_hup);

  auto pid = spawn_exact(script_.string(), {"renamed", "a b", ""}, {"ONLY=this", "PATH=/usr/bin:/bin"},
                         {second, first});

  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::close(first);
  ::close(second);
  ::close(stray);
  ASSERT_TRUE(pid) << std::strerror(pid.error());
  auto status = wait_for(*pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(exited_ok(*status));

  std::ifstream in(report_);
  const std::string report{std::istreambuf_iterator<char>(in), {}};
  // $0 is the script's path, the rest as given; nothing of this process's environment
  // (the shell adds PWD).
  const std::string expected = "arg:a b\narg:\nONLY=this\nPATH=/usr/bin:/bin\nPWD=" + fs::current_path().string() +
                               "\nstray:0\nsecond\nfirst\nSigBlk:\t0000000000000000\nSigIgn:\t";
  ASSERT_TRUE(report.starts_with(expected)) << report;
  // Of the standard signals none is ignored; the C library keeps two of its own above them.
  const unsigned long long ignored = std::stoull(report.substr(expected.size()), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << report;
}

TEST_F(SpawnExactTest, ExecKeepsOnlyTheDescriptorsItIsToldAndUnblocksSignals) {
  const int kept = readable("kept\n", root_ / "kept");
  const int stray = readable("", root_ / "stray");
  ASSERT_GE(kept, 0);
  ASSERT_GE(stray, 0);
  ASSERT_EQ(::fcntl(stray, F_SETFD, 0), 0);  // not close-on-exec, and not kept
  const std::string missing = (root_ / "missing").string();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sigset_t term, now;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    // A failed exec says why and leaves the mask as it was.
    if (exec_exact(missing, {missing}, {}, {}) != ENOENT) ::_exit(10);
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    if (!sigismember(&now, SIGTERM)) ::_exit(11);
    if (::dup2(kept, 3) != 3) ::_exit(12);
    (void)exec_exact(script_.string(), {"renamed", "a b"}, {"ONLY=this", "PATH=/usr/bin:/bin"}, {3});
    ::_exit(13);
  }
  ::close(kept);
  ::close(stray);
  auto status = wait_for(child);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  ASSERT_EQ(WEXITSTATUS(*status), 0);

  std::ifstream in(report_);
  const std::string report{std::istreambuf_iterator<char>(in), {}};
  const std::string expected = "arg:a b\nONLY=this\nPATH=/usr/bin:/bin\nPWD=" + fs::current_path().string() +
                               "\nstray:0\nkept\nSigBlk:\t0000000000000000\n";
  EXPECT_TRUE(report.starts_with(expected)) << report;
}

TEST_F(SpawnExactTest, AProgramThatCannotStartIsTheSystemsError) {
  struct Case {
    const char* name;
    fs::path program;
    int error;
  };
  const fs::path plain = root_ / "plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms(0644));
  const std::vector<Case> cases = {
      {"missing", root_ / "missing", ENOENT},
      {"not executable", plain, EACCES},
      // No PATH search: a bare name is a file in the current directory.
      {"a bare name", "sh", ENOENT},
  };
  for (const auto& c : cases) {
    auto pid = spawn_exact(c.program.string(), {c.program.string()}, {});
    ASSERT_FALSE(pid) << c.name;
    EXPECT_EQ(pid.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace ew
