#pragma once
#include <optional>
#include <string>

namespace ew {

// The process environment's value of `name`; none when it is unset. A variable set
// to the empty string is "", not none: some readers treat the two alike, some not.
std::optional<std::string> environment_variable(const std::string& name);

}  // namespace ew
