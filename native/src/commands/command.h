#pragma once
// A page's call of a native command, as the dispatcher receives it.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "updater_settings.h"

namespace ew {

// Settles one page promise exactly once, from any thread. Later calls are ignored,
// and a responder dropped unsettled rejects, so no promise is left hanging.
class Responder {
 public:
  using Resolve = std::function<void(nlohmann::json)>;
  using Reject = std::function<void(std::string)>;

  Responder(Resolve resolve, Reject reject)
      : state_(std::make_shared<State>(std::move(resolve), std::move(reject))) {}

  void resolve(nlohmann::json value) const {
    if (!state_->settled.exchange(true)) state_->resolve(std::move(value));
  }
  void reject(std::string text) const {
    if (!state_->settled.exchange(true)) state_->reject(std::move(text));
  }
  bool settled() const { return state_->settled.load(); }

 private:
  struct State {
    State(Resolve r, Reject j) : resolve(std::move(r)), reject(std::move(j)) {}
    ~State() {
      if (!settled.exchange(true) && reject) reject("command ended without an answer");
    }
    Resolve resolve;
    Reject reject;
    std::atomic<bool> settled{false};
  };
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  nlohmann::json args;  // always an object
  Responder responder;
};

// What the commands may reach of the application. Every member is safe to call
// from any thread.
struct AppHandle {
  // Broadcast an event to every listening page; failures are ignored.
  std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
  // Ends the process and starts the installed program again; from a thread other
  // than the main one it returns once the restart is on its way.
  std::function<void()> request_restart;
  // Told the version an update has just installed, before the restart is requested.
  std::function<void(const std::string& version)> updated_to;
  // Runs a callable once after a delay, without holding the caller's thread.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> run_after;
  // The browser launcher's open operation (no program chosen); blocks until answered.
  std::function<std::expected<void, std::string>(const std::string& url)> open_url;
  // The updater settings of the built-in configuration.
  UpdaterSettings updater;
  // The client's own version.
  std::string current_version;
  // APPIMAGE as recorded at start, if it was set and is the client's own.
  std::optional<std::string> appimage;
};

}  // namespace ew
