#pragma once
// What the main window does when its page is lost: the web content process
// ended, or a load of an official Gateway page failed. Pure; the glue in
// session.cc reads the clock and the view and carries the answer out.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_requests/official_origins.h"

namespace ew {

// Why the engine says the web content process ended.
enum class ProcessEnd { Crashed, ExceededMemoryLimit, TerminatedByClient };

using RecoveryClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kProcessEndWindow{60};
// This many ends inside the window and the Gateway page is not loaded again.
inline constexpr std::size_t kProcessEndsBeforeHold = 3;
// Once the ends pile up, a page that kills its process as it loads reloads at most this often.
inline constexpr std::chrono::milliseconds kRepeatedEndDelay{1000};

struct RecoveryState {
  std::vector<RecoveryClock::time_point> ends;  // inside the window, oldest first
  bool gateway_held = false;                    // until the user enters a server again
};

struct RecoveryStep {
  std::optional<std::string> load;  // the address to load; none: leave the view alone
  std::chrono::milliseconds delay{0};
  RecoveryState state;
};

// The main window's web content process ended. `uri` is the address it showed;
// `update_running` tells whether a desktop update is under way in this process.
RecoveryStep after_process_end(const RecoveryState& state, ProcessEnd why, PageKind page, std::string_view uri,
                               RecoveryClock::time_point now, bool update_running);

// A main-frame page committed. While the Gateway page is held, only the user
// entering a server from the launcher brings a Gateway page, and that ends the hold.
RecoveryState after_commit(const RecoveryState& state, PageKind page);

// A failed main-frame load, as the engine reports it.
enum class LoadFailure {
  Network,              // refused, reset, name not resolved, time-out, transport, TLS
  Cancelled,            // the user or the page stopped it
  InterruptedByPolicy,  // the navigation guard cancelled it, or it became a download
  OtherPolicy,          // a type or port the engine does not show
};

// The launcher address to load instead of the engine's error page, or none.
std::optional<std::string> after_failed_load(PageKind page, LoadFailure failure);

}  // namespace ew
