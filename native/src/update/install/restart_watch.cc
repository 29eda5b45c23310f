#include "update/install/restart_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/failure.h"
#include "platform/gobject_ptr.h"
#include "update/install/kept_program.h"

namespace ew {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kWatchVariable = "EMBERWICK_RESTART_WATCH";
constexpr const char* kReadyVariable = "EMBERWICK_READY_FD";
constexpr char kReady = 'R';
// A hanging program gets this long to end on SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds kStopGrace{2000};
constexpr std::size_t kMaxRecordBytes = 16 << 20;
// The notification service gets this long; the watcher must end.
constexpr int kNotifyTimeoutMs = 5000;

std::string os_text(int err) { return std::system_category().message(err); }

std::optional<int> parse_fd(const char* text) {
  if (!text) return std::nullopt;
  int fd = -1;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, fd);
  if (ec != std::errc() || p != end || fd < 3) return std::nullopt;
  return fd;
}

// ---- the hand-over: the record crosses the exec in a memory file ----

constexpr std::string_view kRecordTag = "emberwick-restart-record 1";

bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Re-executes this program image as the watcher; returns only when that failed, with why.
std::string hand_over(const RestartRecord& r) {
  Fd record(::memfd_create("emberwick-restart", MFD_CLOEXEC));
  if (record.get() < 0) return os_text(errno);
  errno = EIO;  // a short write sets none
  if (!write_all(record.get(), encode_restart_record(r)) || ::lseek(record.get(), 0, SEEK_SET) != 0)
    return os_text(errno);

  std::vector<std::string> env = r.environment;
  env.push_back(std::string(kWatchVariable) + "=" + std::to_string(record.get()));
  // What this process was given at start stays, where the number still holds it, and the record.
  std::vector<int> kept;
  for (const auto& d : r.descriptors) {
    struct stat st {};
    if (::fstat(d.fd, &st) == 0 && st.st_dev == d.device && st.st_ino == d.inode) kept.push_back(d.fd);
  }
  kept.push_back(record.get());
  return os_text(exec_exact("/proc/self/exe", r.args, env, kept));
}

std::optional<RestartRecord> read_record(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::size_t>(st.st_size) > kMaxRecordBytes)
    return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return decode_restart_record(text);
}

// ---- the watch ----

void report(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

void notify_desktop(const std::string& summary, const std::string& body) {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!bus) return;  // no session bus: standard error has said it
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("emberwick"));
  // The body is our own version text: nothing a markup-reading service could misread.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Emberwick", 0u, "emberwick", summary.c_str(), body.c_str(), &actions,
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr, &raw);
  error.reset(raw);
  if (reply) g_variant_unref(reply);
}

// Waits on one poll for "ready" on the channel, an end of a child (SIGCHLD through a
// descriptor) and the time limit. Reaps every child that ends: the old process's web
// processes, now the watcher's, end soon after the exec.
class ChildWatch {
 public:
  ChildWatch() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;  // an ignored SIGCHLD would reap by itself, and hide the status
    ::sigaction(SIGCHLD, &dfl, nullptr);
    sigemptyset(&chld_);
    sigaddset(&chld_, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld_, nullptr);
    sig_ = Fd(::signalfd(-1, &chld_, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  bool usable() const { return sig_.get() >= 0; }

  enum class Event { Ready, Ended, Limit };

  // `channel` may be -1. Ends when `pid` is reaped, the channel says ready, or at `deadline`.
  Event wait(pid_t pid, int& channel, Clock::time_point deadline) {
    for (;;) {
      // A program that said ready and then ended quickly still said ready.
      if (reap(pid)) return channel >= 0 && heard(channel) == Word::Ready ? Event::Ready : Event::Ended;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Event::Limit;
      pollfd fds[2] = {{sig_.get(), POLLIN, 0}, {channel, POLLIN, 0}};
      const int n = ::poll(fds, channel >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (n < 0 && errno != EINTR) return Event::Limit;
      if (n <= 0) continue;
      if (fds[0].revents) drain();
      if (channel >= 0 && fds[1].revents) {
        const Word word = heard(channel);
        if (word == Word::Ready) return Event::Ready;
        // Closed without a word, or something else: only an end or the limit is left.
        if (word == Word::Closed) channel = -1;
      }
    }
  }

  enum class Word { Ready, Nothing, Closed };
  // What the channel holds now, without waiting.
  static Word heard(int channel) {
    char c = 0;
    const ssize_t got = ::recv(channel, &c, 1, MSG_DONTWAIT);
    if (got == 1 && c == kReady) return Word::Ready;
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return Word::Nothing;
    return Word::Closed;
  }

  // Reaps every child that has ended; true when `pid` was one of them.
  bool reap(pid_t pid) {
    bool found = pid > 0 && pid == reaped_;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(-1, &status, WNOHANG);
      if (done <= 0) break;
      if (done == pid) {
        found = true;
        reaped_ = pid;
      }
    }
    return found;
  }

  // SIGTERM, a grace, then SIGKILL; reaped before it returns.
  void stop(pid_t pid) {
    if (reap(pid)) return;
    ::kill(pid, SIGTERM);
    int none = -1;
    if (wait(pid, none, Clock::now() + kStopGrace) == Event::Ended) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = pid;
  }

 private:
  void drain() {
    signalfd_siginfo info[8];
    while (::read(sig_.get(), info, sizeof info) > 0) {
    }
  }
  sigset_t chld_{};
  Fd sig_;
  pid_t reaped_ = -1;
};

std::vector<std::string> with_ready_channel(std::vector<std::string> environment) {
  std::erase_if(environment, [](const std::string& v) { return v.starts_with(std::string(kReadyVariable) + "="); });
  environment.push_back(std::string(kReadyVariable) + "=3");
  return environment;
}

bool start_plain(const RestartRecord& r) {
  if (auto pid = spawn_exact(r.program, r.args, r.environment); !pid) {
    report(std::string(restart_text::kRestartFailed) + r.program + ": " + os_text(pid.error()));
    return false;
  }
  return true;
}

}  // namespace

std::vector<InheritedDescriptor> inherited_descriptors() {
  std::vector<InheritedDescriptor> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return found;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    auto fd = parse_fd(e->d_name);
    if (!fd || *fd == own) continue;
    // Given across an exec means not close-on-exec; the hand-over's socket is.
    const int flags = ::fcntl(*fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    struct stat st {};
    if (::fstat(*fd, &st) == 0) found.push_back({*fd, st.st_dev, st.st_ino});
  }
  ::closedir(dir);
  return found;
}

// Strings ended by NUL, which no argument or variable can hold, so every byte of them
// crosses unchanged: the tag, program, versions, limit, then the counted arguments and
// variables.
std::string encode_restart_record(const RestartRecord& r) {
  std::string out;
  auto put = [&out](std::string_view field) {
    out.append(field);
    out.push_back('\0');
  };
  put(kRecordTag);
  put(r.program);
  put(r.new_version.value_or(""));
  put(r.old_version);
  put(std::to_string(r.ready_limit.count()));
  put(std::to_string(r.args.size()));
  for (const auto& a : r.args) put(a);
  put(std::to_string(r.environment.size()));
  for (const auto& v : r.environment) put(v);
  return out;
}

std::optional<RestartRecord> decode_restart_record(std::string_view text) {
  auto take = [&text]() -> std::optional<std::string_view> {
    const std::size_t end = text.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view field = text.substr(0, end);
    text.remove_prefix(end + 1);
    return field;
  };
  auto number = [&take]() -> std::optional<long long> {
    auto field = take();
    long long n = -1;
    if (!field || std::from_chars(field->data(), field->data() + field->size(), n).ptr !=
                      field->data() + field->size())
      return std::nullopt;
    return n;
  };
  auto strings = [&](std::vector<std::string>& into) {
    auto count = number();
    if (!count || *count < 0 || static_cast<std::size_t>(*count) > text.size()) return false;
    for (long long i = 0; i < *count; ++i) {
      auto field = take();
      if (!field) return false;
      into.emplace_back(*field);
    }
    return true;
  };
  RestartRecord r;
  auto tag = take();
  auto program = take();
  auto new_version = take();
  auto old_version = take();
  auto limit = number();
  if (!tag || *tag != kRecordTag || !program || program->empty() || !new_version || !old_version || !limit ||
      *limit <= 0 || !strings(r.args) || r.args.empty() || !strings(r.environment) || !text.empty())
    return std::nullopt;
  r.program = *program;
  r.new_version = std::string(*new_version);
  r.old_version = *old_version;
  r.ready_limit = std::chrono::milliseconds(*limit);
  return r;
}

std::string failed_start_summary(std::string_view new_version) {
  return std::string(restart_text::kFailedStartLead) + std::string(new_version);
}

std::string restored_body(std::string_view old_version) {
  return std::string(restart_text::kRestoredLead) + std::string(old_version) + ".";
}

void restart_into(const RestartRecord& record) {
  std::fflush(nullptr);
  std::error_code ec;
  if (record.new_version && fs::exists(fs::symlink_status(kept_program_path(record.program), ec))) {
    // Should it fail, the new program still starts, unwatched; a start of it that gets
    // up removes the kept program.
    report(std::string(restart_text::kWatchFailed) + hand_over(record));
  }
  std::_Exit(start_plain(record) ? 0 : 1);
}

std::optional<int> run_as_restart_watcher() {
  auto fd = parse_fd(std::getenv(kWatchVariable));
  if (!fd) return std::nullopt;
  ::unsetenv(kWatchVariable);
  auto record = read_record(*fd);
  if (!record) return std::nullopt;  // not a hand-over of ours: start as a client
  ::close(*fd);
  try {
    return watch_restart(*record, WatchHooks{{}, notify_desktop});
  } catch (...) {
    // Out of memory at the worst moment: the path still holds a whole program.
    log_exception("restart watch", std::current_exception());
    return 1;
  }
}

int watch_restart(const RestartRecord& r, const WatchHooks& hooks) {
  auto step = [&](WatchStep s) {
    if (hooks.before) hooks.before(s);
  };
  step(WatchStep::Hold);
  auto held = KeptProgram::hold(r.program);
  ChildWatch children;
  if (!held || !*held || !children.usable()) {
    // Nothing to go back to, or nothing to wait with: a plain start.
    return start_plain(r) ? 0 : 1;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return start_plain(r) ? 0 : 1;
  Fd mine(pair[0]), theirs(pair[1]);

  step(WatchStep::StartNew);
  const auto started = Clock::now();
  auto pid = spawn_exact(r.program, r.args, with_ready_channel(r.environment), {theirs.get()});
  theirs.reset();
  if (pid) {
    step(WatchStep::Waiting);
    int channel = mine.get();
    if (children.wait(*pid, channel, started + r.ready_limit) == ChildWatch::Event::Ready) {
      step(WatchStep::RemoveKept);
      if (auto removed = (*held)->remove(); !removed) report(removed.error());
      children.reap(*pid);
      return 0;
    }
    step(WatchStep::StopNew);
    children.stop(*pid);
  }

  step(WatchStep::Restore);
  if (auto back = (*held)->restore(); !back) {
    report(std::string(restart_text::kRestoreFailed) + back.error());
    return 1;
  }
  step(WatchStep::StartOld);
  const bool restarted = start_plain(r);
  const std::string summary = failed_start_summary(r.new_version.value_or(""));
  const std::string body = restored_body(r.old_version);
  report(summary + ". " + body);
  step(WatchStep::Notify);
  if (hooks.notify) hooks.notify(summary, body);
  children.reap(-1);
  return restarted ? 0 : 1;
}

std::function<void()> start_ready_action(ReadyChannel channel, const std::string& program) {
  std::error_code ec;
  if (!channel.open() && !fs::exists(fs::symlink_status(kept_program_path(program), ec))) return {};
  auto shared = std::make_shared<ReadyChannel>(std::move(channel));
  return [shared, program] {
    shared->send();
    // Held by our watcher, it removes it; left by one that did not finish, this start does.
    if (auto removed = remove_unheld_kept_program(program); !removed) report(removed.error());
  };
}

ReadyChannel ReadyChannel::take_from_environment() {
  ReadyChannel channel;
  const char* value = std::getenv(kReadyVariable);
  if (!value) return channel;
  auto fd = parse_fd(value);
  ::unsetenv(kReadyVariable);
  struct stat st {};
  if (!fd || ::fstat(*fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return channel;
  ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
  channel.fd_ = Fd(*fd);
  return channel;
}

void ReadyChannel::send() {
  if (!open()) return;
  const char ready = kReady;
  (void)::send(fd_.get(), &ready, 1, MSG_NOSIGNAL);
  fd_.reset();
}

}  // namespace ew
