#pragma once
// The restart, and after an AppImage update the watch over the new program's start.
//
// The old process becomes the watcher: it re-executes its own program image in place.
// The pid stays, so the AppImage runtime that mounted the old image keeps it mounted;
// no thread, window or engine connection survives the exec, so the window goes at once
// and the web processes end as they would at an exit. The watcher starts the new
// program with a socket on which that program says "ready", then either removes the
// kept program (ready) or, when the new program ends or is not ready in time, kills it,
// puts the old program back with one rename and starts it with the same arguments and
// environment. It holds the kept program's lock throughout, so a start that finds the
// kept program unlocked knows the watcher is gone and cleans up after it.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace ew {

namespace restart_text {
inline constexpr std::string_view kFailedStartLead = "Không thể khởi động phiên bản ";
inline constexpr std::string_view kRestoredLead = "Đã khôi phục phiên bản ";
inline constexpr std::string_view kRestartFailed = "Failed to restart ";
inline constexpr std::string_view kRestoreFailed = "Failed to put the previous version back: ";
inline constexpr std::string_view kWatchFailed = "Failed to watch the new version's start: ";
}  // namespace restart_text

// A descriptor the process was given at start (the AppImage runtime's, for one), known
// by what it refers to, so a number reused since is not mistaken for it.
struct InheritedDescriptor {
  int fd;
  dev_t device;
  ino_t inode;
};
// Every descriptor above the standard streams open now; call at the very start.
std::vector<InheritedDescriptor> inherited_descriptors();

struct RestartRecord {
  std::string program;                    // the file started
  std::vector<std::string> args;          // the program name first
  std::vector<std::string> environment;   // as the process had it at start
  std::vector<InheritedDescriptor> descriptors;  // kept open by the watcher
  // Set when this process installed an update; only then is the start watched.
  std::optional<std::string> new_version;
  std::string old_version;
  std::chrono::milliseconds ready_limit{30'000};
};

// The record as it crosses the exec; every byte of the arguments and variables kept.
std::string encode_restart_record(const RestartRecord& record);
std::optional<RestartRecord> decode_restart_record(std::string_view text);

// "Không thể khởi động phiên bản {new}" and "Đã khôi phục phiên bản {old}."
std::string failed_start_summary(std::string_view new_version);
std::string restored_body(std::string_view old_version);

// Ends this process and starts record.program: watched when this process installed an
// update that kept the replaced program, a plain start otherwise.
[[noreturn]] void restart_into(const RestartRecord& record);

// The first thing main does: when this process is a watcher handed over by
// restart_into, watches and yields the exit status; otherwise none.
std::optional<int> run_as_restart_watcher();

// The new program's end of the hand-over. Taken out of the environment before anything
// records it, and closed in every child, so neither its children nor its own restarts
// get it.
class ReadyChannel {
 public:
  static ReadyChannel take_from_environment();
  bool open() const { return fd_.get() >= 0; }
  // Once; silent when the watcher is gone.
  void send();

 private:
  Fd fd_;
};

// What a start does once it is up: says so to its watcher, if it has one, and removes
// a kept program nobody holds. Empty when there is neither.
std::function<void()> start_ready_action(ReadyChannel channel, const std::string& program);

// The watch itself, with what tests replace.
enum class WatchStep { Hold, StartNew, Waiting, RemoveKept, StopNew, Restore, StartOld, Notify };
struct WatchHooks {
  std::function<void(WatchStep)> before;  // tests stop the watcher at a step
  // The desktop notification service by default.
  std::function<void(const std::string& summary, const std::string& body)> notify;
};
int watch_restart(const RestartRecord& record, const WatchHooks& hooks = {});

}  // namespace ew
