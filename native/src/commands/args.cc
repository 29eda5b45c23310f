#include "commands/args.h"


namespace ew {

std::expected<std::string, std::string> read_text_arg(const nlohmann::json& args,
                                                      std::string_view command,
                                                      std::string_view key) {
  std::string lead = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  if (!args.is_object() || !args.contains(key)) {
    return std::unexpected(lead + "command " + std::string(command) + " missing required key " + std::string(key));
  }
  try {
    return args.at(key).get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(lead + e.what());
  }
}

}  // namespace ew
