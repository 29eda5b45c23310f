#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <cerrno>

extern char** environ;

namespace ew {
namespace {

// The strings as the NULL-ended array exec and spawn take; they must outlive it.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// What every child gets set up with, in one place: the spawn attributes owned so each
// exit path frees them, and the first failing step kept as the answer.
class SpawnSetup {
 public:
  SpawnSetup() {
    rc_ = posix_spawn_file_actions_init(&actions_);
    actions_ok_ = rc_ == 0;
    if (rc_ == 0) rc_ = posix_spawnattr_init(&attr_);
    attr_ok_ = actions_ok_ && rc_ == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }

  void dup(int from, int to) {
    if (rc_ == 0) rc_ = posix_spawn_file_actions_adddup2(&actions_, from, to);
  }
  void open_null(int to, int flags) {
    if (rc_ == 0) rc_ = posix_spawn_file_actions_addopen(&actions_, to, "/dev/null", flags, 0);
  }
  void close_from(int first) {
    if (rc_ == 0) rc_ = posix_spawn_file_actions_addclosefrom_np(&actions_, first);
  }
  // Whatever this thread blocks must not reach the program, nor the signals in
  // `defaults` that this process ignores.
  void reset_signals(const sigset_t& defaults, bool own_session = false) {
    sigset_t none;
    sigemptyset(&none);
    if (rc_ == 0) rc_ = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc_ == 0) rc_ = posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_session) flags |= POSIX_SPAWN_SETSID;
    if (rc_ == 0) rc_ = posix_spawnattr_setflags(&attr_, flags);
  }

  // `search_path`: `program` is looked up on PATH like a shell would.
  std::expected<pid_t, int> spawn(bool search_path, const std::string& program, const std::vector<std::string>& args,
                                  char* const* envp) {
    if (rc_ != 0) return std::unexpected(rc_);
    auto argv = c_strings(args);
    pid_t pid = -1;
    const int rc = search_path ? posix_spawnp(&pid, program.c_str(), &actions_, &attr_, argv.data(), envp)
                               : posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv.data(), envp);
    if (rc != 0) return std::unexpected(rc);
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ok_ = false;
  bool attr_ok_ = false;
  int rc_ = 0;
};

sigset_t every_signal() {
  sigset_t every;
  sigfillset(&every);
  return every;
}

}  // namespace

std::expected<pid_t, int> spawn_program(const std::vector<std::string>& args, Streams streams) {
  if (args.empty()) return std::unexpected(EINVAL);
  SpawnSetup setup;
  if (streams.in >= 0) setup.dup(streams.in, STDIN_FILENO);
  if (streams.out >= 0) setup.dup(streams.out, STDOUT_FILENO);
  if (streams.err >= 0) setup.dup(streams.err, STDERR_FILENO);
  setup.close_from(3);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  setup.reset_signals(pipe_only);
  return setup.spawn(true, args[0], args, environ);
}

std::expected<pid_t, int> spawn_detached(const std::vector<std::string>& args,
                                         const std::vector<std::string>& environment) {
  if (args.empty()) return std::unexpected(EINVAL);
  SpawnSetup setup;
  setup.open_null(STDIN_FILENO, O_RDONLY);
  setup.open_null(STDOUT_FILENO, O_WRONLY);
  setup.open_null(STDERR_FILENO, O_WRONLY);
  setup.close_from(3);
  setup.reset_signals(every_signal(), true);
  auto envp = c_strings(environment);
  return setup.spawn(true, args[0], args, envp.data());
}

std::expected<pid_t, int> spawn_exact(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& environment,
                                      const std::vector<int>& passed) {
  // Copies above the target numbers, so no dup2 overwrites a descriptor still to be passed.
  const int first_free = 3 + static_cast<int>(passed.size());
  std::vector<Fd> copies;
  for (int fd : passed) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
    if (copy < 0) return std::unexpected(errno);
    copies.emplace_back(copy);
  }
  SpawnSetup setup;
  for (std::size_t i = 0; i < copies.size(); ++i) setup.dup(copies[i].get(), 3 + static_cast<int>(i));
  setup.close_from(first_free);
  // Nothing this process ignores or blocks (a watcher blocks SIGCHLD) reaches the program.
  setup.reset_signals(every_signal());
  auto envp = c_strings(environment);
  return setup.spawn(false, program, args, envp.data());
}

int exec_exact(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment, const std::vector<int>& kept) {
  auto argv = c_strings(args);
  auto envp = c_strings(environment);
  // Every descriptor this process opened ends at the exec (the display connection, the
  // engine's sockets); what the caller keeps stays.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) return errno;
  for (int fd : kept) {
    if (::fcntl(fd, F_SETFD, 0) != 0) return errno;
  }
  // Signals this thread blocks would stay blocked in the new image.
  sigset_t none, before;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &before);
  ::execve(program.c_str(), argv.data(), envp.data());
  const int failed = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return failed;
}

std::expected<int, int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace ew
