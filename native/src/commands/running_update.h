#pragma once
// One desktop update at a time. A page that asks again for the same server while one
// runs (the update screen, reloaded after its web process ended) joins it: it gets
// the same answer, and the progress events reach it as they reach every page of the
// client. A call for another server is turned away.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.h"

namespace ew {

// A handle: copies share the one state.
class RunningUpdate {
 public:
  struct Turn {
    enum class Kind {
      Start,   // no update runs: this call's run answers through `responder`
      Joined,  // the same server's run is under way; the call gets its answer
      Busy,    // another server's run is under way
    };
    Kind kind;
    std::optional<Responder> responder;  // set for Start
  };

  RunningUpdate();
  // `endpoint` names the server: calls join only a run for the same one.
  Turn start_or_join(const std::string& endpoint, const Responder& caller);
  // True from the start of a run until it fails or finds nothing newer; an installed
  // update stays running until the restart ends the process. Takes no lock, so the
  // main thread never waits on an update.
  bool running() const;

 private:
  struct State {
    std::mutex mutex;
    std::atomic<bool> running{false};
    std::string endpoint;
    std::vector<Responder> callers;
  };
  static void settle(State& state, const nlohmann::json* value, const std::string* error, bool installed);

  // Shared with the copies and the run's responder, which may outlive this object.
  std::shared_ptr<State> state_;
};

}  // namespace ew
