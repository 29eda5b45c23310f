#pragma once
#include "commands/command.h"

namespace ew {

// Takes one admitted call of the client's own commands. Returns false (leaving the
// call to the shell, which answers "Command … not found") for any other name.
// The capability is answered on the calling thread; the two slow commands each get
// a thread of their own, so an update waiting minutes for a password dialog never
// holds up an open request.
bool dispatch_command(CommandCall call, const AppHandle& app);

}  // namespace ew
