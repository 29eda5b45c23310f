#include "commands/running_update.h"

namespace ew {

RunningUpdate::RunningUpdate() : state_(std::make_shared<State>()) {}

RunningUpdate::Turn RunningUpdate::start_or_join(const std::string& endpoint, const Responder& caller) {
  std::lock_guard lock(state_->mutex);
  if (state_->running.load()) {
    if (state_->endpoint != endpoint) return {Turn::Kind::Busy, std::nullopt};
    state_->callers.push_back(caller);
    return {Turn::Kind::Joined, std::nullopt};
  }
  state_->callers.assign(1, caller);
  state_->endpoint = endpoint;
  state_->running.store(true);
  std::shared_ptr<State> state = state_;
  return {Turn::Kind::Start,
          Responder(
              [state](nlohmann::json value) {
                const bool installed = value.is_object() && value.value("updated", false) == true;
                settle(*state, &value, nullptr, installed);
              },
              [state](std::string text) { settle(*state, nullptr, &text, false); })};
}

bool RunningUpdate::running() const { return state_->running.load(); }

void RunningUpdate::settle(State& state, const nlohmann::json* value, const std::string* error, bool installed) {
  std::vector<Responder> callers;
  {
    std::lock_guard lock(state.mutex);
    callers.swap(state.callers);
    state.running.store(installed);
  }
  // Outside the lock: a responder may hand its answer to another thread.
  for (const auto& caller : callers) {
    if (value) {
      caller.resolve(*value);
    } else {
      caller.reject(*error);
    }
  }
}

}  // namespace ew
