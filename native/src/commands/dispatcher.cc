#include "commands/dispatcher.h"

#include <thread>

#include "commands/capability.h"
#include "commands/desktop_update.h"
#include "commands/open_system_browser.h"

namespace ew {

bool dispatch_command(CommandCall call, const AppHandle& app) {
  if (call.name == "get_auto_update_capability") {
    call.responder.resolve(current_update_capability());
    return true;
  }
  using Command = void (*)(const nlohmann::json&, const Responder&, const AppHandle&);
  Command command = nullptr;
  if (call.name == "open_system_browser") command = run_open_system_browser;
  if (call.name == "perform_desktop_update") command = run_perform_desktop_update;
  if (!command) return false;
  std::thread([command, call = std::move(call), app]() { command(call.args, call.responder, app); }).detach();
  return true;
}

}  // namespace ew
