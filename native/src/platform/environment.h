#pragma once
#include <optional>
#include <string>
#include <vector>

namespace ew {

// The process environment's value of `name`; none when it is unset. A variable set
// to the empty string is "", not none: some readers treat the two alike, some not.
std::optional<std::string> environment_variable(const std::string& name);

// The process's variables as they are now, "NAME=value" each.
std::vector<std::string> current_environment();

}  // namespace ew
