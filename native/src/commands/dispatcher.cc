#include "commands/dispatcher.h"

#include "commands/capability.h"
#include "commands/desktop_update.h"
#include "commands/open_system_browser.h"
#include "platform/failure.h"

namespace ew {
namespace {

namespace dt = desktop_update_text;

// The argument first: only a call that holds can join or be turned away as busy.
void perform_desktop_update(const nlohmann::json& args, const Responder& responder, const AppHandle& app,
                            RunningUpdate update) {
  auto endpoint = read_update_endpoint(args);
  if (!endpoint) return responder.reject(endpoint.error());
  auto turn = update.start_or_join(*endpoint, responder);
  switch (turn.kind) {
    case RunningUpdate::Turn::Kind::Busy:
      return responder.reject(std::string(dt::kInitFailed) + std::string(dt::kAlreadyRunning));
    case RunningUpdate::Turn::Kind::Joined:
      return;
    case RunningUpdate::Turn::Kind::Start:
      return run_desktop_update(*endpoint, *turn.responder, app, DesktopUpdateOptions{});
  }
}

}  // namespace

CommandDispatcher::CommandDispatcher(AppHandle app, ThreadStarter start_thread)
    : app_(std::move(app)), start_thread_(std::move(start_thread)) {}

bool CommandDispatcher::dispatch(CommandCall call) const {
  if (call.name == "get_auto_update_capability") {
    try {
      call.responder.resolve(current_update_capability());
    } catch (...) {
      call.responder.reject(command_failure_text(call.name, std::current_exception()));
    }
    return true;
  }
  std::function<void(const nlohmann::json&, const Responder&)> command;
  if (call.name == "open_system_browser") {
    command = [app = app_](const nlohmann::json& args, const Responder& responder) {
      run_open_system_browser(args, responder, app);
    };
  } else if (call.name == dt::kCommand) {
    command = [app = app_, update = update_](const nlohmann::json& args, const Responder& responder) {
      perform_desktop_update(args, responder, app, update);
    };
  } else {
    return false;
  }
  const Responder responder = call.responder;
  const std::string name = call.name;
  try {
    start_thread_([command = std::move(command), call = std::move(call)]() {
      // Whatever the command throws settles its call here, not the process.
      try {
        command(call.args, call.responder);
      } catch (...) {
        call.responder.reject(command_failure_text(call.name, std::current_exception()));
      }
    });
  } catch (...) {
    responder.reject(command_start_failure_text(name, std::current_exception()));
  }
  return true;
}

std::string command_failure_text(std::string_view name, std::exception_ptr failure) {
  return "`" + std::string(name) + "` failed: " + describe_exception(failure);
}

std::string command_start_failure_text(std::string_view name, std::exception_ptr failure) {
  return "`" + std::string(name) + "` could not be started: " + describe_exception(failure);
}

}  // namespace ew
