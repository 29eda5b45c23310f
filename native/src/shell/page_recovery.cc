#include "shell/page_recovery.h"

#include "shell/page_requests/navigation_guard.h"

namespace ew {

RecoveryStep after_process_end(const RecoveryState& state, ProcessEnd why, PageKind page, std::string_view uri,
                               RecoveryClock::time_point now, bool update_running) {
  RecoveryStep step{std::nullopt, std::chrono::milliseconds(0), state};
  // The client itself ended it: the window is closing.
  if (why == ProcessEnd::TerminatedByClient) return step;

  std::erase_if(step.state.ends, [now](RecoveryClock::time_point t) { return now - t >= kProcessEndWindow; });
  step.state.ends.push_back(now);
  const bool repeated = step.state.ends.size() >= kProcessEndsBeforeHold;
  if (repeated) {
    step.delay = kRepeatedEndDelay;
    step.state.gateway_held = true;
  }

  // The update goes on in this process; its screen picks up the progress again.
  if (update_running) {
    step.load = std::string(kLauncherAutoUpdateUrl);
  } else if (repeated) {
    step.load = std::string(kLauncherReconnectUrl);
  } else if (page == PageKind::Launcher) {
    step.load = std::string(uri);
  } else if (page == PageKind::Official && !step.state.gateway_held) {
    step.load = std::string(uri);
  } else {
    step.load = std::string(kLauncherReconnectUrl);
  }
  return step;
}

RecoveryState after_commit(const RecoveryState& state, PageKind page) {
  if (!state.gateway_held || page != PageKind::Official) return state;
  return RecoveryState{};
}

std::optional<std::string> after_failed_load(PageKind page, LoadFailure failure) {
  if (page == PageKind::Official && failure == LoadFailure::Network) {
    return std::string(kLauncherReconnectUrl);
  }
  return std::nullopt;
}

}  // namespace ew
