#include "platform/environment.h"

#include <cstdlib>

extern char** environ;

namespace ew {

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> variables;
  for (char** v = environ; v && *v; ++v) variables.emplace_back(*v);
  return variables;
}

}  // namespace ew
