#pragma once
#include <exception>
#include <string>
#include <string_view>

#include "commands/command.h"
#include "commands/running_update.h"
#include "platform/failure.h"

namespace ew {

// Takes the admitted calls of the client's own commands. The capability is answered
// on the calling thread; the two slow commands each get a thread of their own, so an
// update waiting minutes for a password dialog never holds up an open request. A
// thread that cannot be started, or an exception from a command, rejects the call
// with command_start_failure_text / command_failure_text.
//
// One desktop update runs at a time: a call whose argument holds joins a running
// update for the same server and gets its answer; a call for another server is
// refused with "Không thể khởi tạo trình cập nhật: an update is already in progress";
// a call with a bad argument gets its own refusal either way.
class CommandDispatcher {
 public:
  // The thread start is passed in for tests, which make it fail.
  explicit CommandDispatcher(AppHandle app, ThreadStarter start_thread = start_detached_thread);

  // Returns false (leaving the call to the shell, which answers "Command … not found")
  // for any other name.
  bool dispatch(CommandCall call) const;
  // A desktop update is under way; never waits for one.
  bool update_running() const { return update_.running(); }

 private:
  AppHandle app_;
  ThreadStarter start_thread_;
  // Its copies, held by the update threads (which may outlive the dispatcher), share its state.
  RunningUpdate update_;
};

// "`perform_desktop_update` failed: out of memory"
std::string command_failure_text(std::string_view name, std::exception_ptr failure);
// "`open_system_browser` could not be started: Resource temporarily unavailable"
std::string command_start_failure_text(std::string_view name, std::exception_ptr failure);

}  // namespace ew
