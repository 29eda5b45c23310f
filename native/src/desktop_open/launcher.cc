#include "desktop_open/launcher.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/process.h"

namespace ew {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 10ms;
constexpr std::size_t kReaperStackSize = 64 * 1024;
// Linux keeps at most 15 bytes of a thread name, so the kernel sees "open-launcher-w".
constexpr std::string_view kReaperThreadName = "open-launcher-wait";

// Opens an existing file or folder with its Windows handler and everything else,
// addresses included, with Start-Process; the first error ends the script non-zero.
std::string powershell_script() {
  return "$ErrorActionPreference = 'Stop'; $target = $env:" + std::string(kOpenTargetEnv) +
         "; if (Test-Path -LiteralPath $target -ErrorAction SilentlyContinue) "
         "{ Invoke-Item -LiteralPath $target } else { Start-Process -FilePath $target }";
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool mentions_microsoft(const std::optional<std::string>& text) {
  if (!text) return false;
  std::string lower = *text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("microsoft") != std::string::npos;
}

std::string errno_text(int code) { return strerror(code); }

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  return "wait status: " + std::to_string(status);
}

// Runs the opening's `ended` once, unless the reaper took it over with the process.
struct EndNotice {
  LaunchEnded ended;
  explicit EndNotice(LaunchEnded fn) : ended(std::move(fn)) {}
  EndNotice(const EndNotice&) = delete;
  EndNotice& operator=(const EndNotice&) = delete;
  ~EndNotice() {
    if (ended) ended();
  }
};

// Handed at most one started launcher; collects it so it never stays a zombie.
// Destroying the handle without a process lets the thread end at once.
class Reaper {
 public:
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() {
    if (state_) hand_over(-1, {});
  }

  std::expected<void, std::string> start() {
    auto state = std::make_shared<State>();
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(errno_text(rc));
    int rc = pthread_attr_setstacksize(&attr, kReaperStackSize);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* arg = new std::shared_ptr<State>(state);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, &Reaper::main, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete arg;
      return std::unexpected(errno_text(rc));
    }
    state_ = std::move(state);
    return {};
  }

  // `ended` runs once the process has been collected.
  void hand_over(pid_t pid, LaunchEnded ended) {
    {
      std::lock_guard lock(state_->mutex);
      state_->handed = true;
      state_->pid = pid;
      state_->ended = std::move(ended);
    }
    state_->ready.notify_one();
    state_.reset();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    bool handed = false;
    pid_t pid = -1;
    LaunchEnded ended;
  };

  static void* main(void* raw) {
    std::unique_ptr<std::shared_ptr<State>> arg(static_cast<std::shared_ptr<State>*>(raw));
    std::string name(kReaperThreadName.substr(0, 15));
    pthread_setname_np(pthread_self(), name.c_str());
    State& state = **arg;
    pid_t pid;
    LaunchEnded ended;
    {
      std::unique_lock lock(state.mutex);
      state.ready.wait(lock, [&] { return state.handed; });
      pid = state.pid;
      ended = std::move(state.ended);
    }
    if (pid > 0) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    try {
      if (ended) ended();
    } catch (...) {
      // Nothing of the opening's is left to tell.
    }
    return nullptr;
  }

  std::shared_ptr<State> state_;
};

bool shell_safe(std::string_view arg) {
  return !arg.empty() && std::all_of(arg.begin(), arg.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("@%+=:,./-_?&#~").find(static_cast<char>(c)) !=
                                  std::string_view::npos;
  });
}

}  // namespace

bool detect_wsl(const WslProbePaths& paths) {
  bool microsoft = mentions_microsoft(read_text(paths.osrelease)) ||
                   mentions_microsoft(read_text(paths.version));
  if (!microsoft) return false;
  if (access(paths.dockerenv.c_str(), F_OK) == 0) return false;
  auto cgroup = read_text(paths.cgroup);
  return !(cgroup && cgroup->find("docker") != std::string::npos);
}

bool running_under_wsl() {
  static const bool wsl = detect_wsl();
  return wsl;
}

std::vector<LaunchCommand> launch_candidates(std::string_view target, bool wsl,
                                             std::optional<std::string_view> wslenv) {
  std::vector<LaunchCommand> list;
  std::string plain(target);
  if (wsl) {
    // WSLENV names the variables that cross into Windows processes.
    std::string shared(kOpenTargetEnv);
    if (wslenv && !wslenv->empty()) shared += ":" + std::string(*wslenv);
    list.push_back({"powershell.exe",
                    {"-NoProfile", "-NonInteractive", "-Command", powershell_script()},
                    {{std::string(kOpenTargetEnv), plain}, {"WSLENV", shared}}});
  }
  // These three take no "--", so a leading "-" must not read as an option.
  std::string guarded = target.starts_with("-") ? "./" + plain : plain;
  list.push_back({"xdg-open", {guarded}, {}});
  list.push_back({"gio", {"open", guarded}, {}});
  list.push_back({"gnome-open", {guarded}, {}});
  list.push_back({"kde-open6", {"--", plain}, {}});
  list.push_back({"kde-open5", {"--", plain}, {}});
  list.push_back({"kde-open", {"--", plain}, {}});
  return list;
}

std::string render_command_line(const LaunchCommand& command) {
  std::string out;
  auto add = [&](std::string_view arg) {
    if (!out.empty()) out += ' ';
    if (shell_safe(arg)) {
      out += arg;
      return;
    }
    out += '\'';
    for (char c : arg) {
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += '\'';
  };
  add(command.program);
  for (const auto& a : command.args) add(a);
  return out;
}

std::vector<std::string> environment_with(const std::vector<std::string>& base,
                                          const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (const std::string& text : base) {
    bool overridden = std::any_of(overrides.begin(), overrides.end(), [&](const auto& kv) {
      return text.size() > kv.first.size() && text.starts_with(kv.first) && text[kv.first.size()] == '=';
    });
    if (!overridden) env.push_back(text);
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}


std::expected<void, std::string> run_launchers(const std::vector<LaunchCommand>& candidates,
                                               const std::vector<std::string>& environment, LaunchEnded ended,
                                               std::chrono::milliseconds grace) {
  EndNotice notice{std::move(ended)};
  std::optional<std::string> launcher_failure;
  std::string start_failure = errno_text(ENOENT);
  for (const auto& command : candidates) {
    Reaper reaper;
    if (auto started = reaper.start(); !started) {
      start_failure = started.error();
      continue;
    }
    std::vector<std::string> args{command.program};
    args.insert(args.end(), command.args.begin(), command.args.end());
    auto spawned = spawn_detached(args, environment_with(environment, command.env));
    if (!spawned) {
      // The OS message alone would not say which program was missing.
      start_failure = command.program + ": " + errno_text(spawned.error());
      continue;
    }
    pid_t pid = *spawned;
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
      }
      if (r == pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
        if (!launcher_failure) {
          launcher_failure =
              "Launcher " + render_command_line(command) + " failed with " + status_text(status);
        }
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        // Taken as handed over; its exit status no longer matters.
        reaper.hand_over(pid, std::move(notice.ended));
        notice.ended = nullptr;
        return {};
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollInterval,
                                                                               deadline - now));
    }
  }
  if (launcher_failure) return std::unexpected(*launcher_failure);
  return std::unexpected(start_failure);
}

std::expected<void, std::string> open_url(std::string_view target, const std::vector<std::string>& environment,
                                          LaunchEnded ended) {
  std::optional<std::string_view> wslenv;
  for (const std::string& entry : environment) {
    if (entry.starts_with("WSLENV=")) wslenv = std::string_view(entry).substr(7);
  }
  return run_launchers(launch_candidates(target, running_under_wsl(), wslenv), environment, std::move(ended));
}

}  // namespace ew
