#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ew {

// Reads a required text argument of a command; the rejection texts are the ones
// pages see ("invalid args `url` for command `open_system_browser`: ...").
std::expected<std::string, std::string> read_text_arg(const nlohmann::json& args,
                                                      std::string_view command,
                                                      std::string_view key);

}  // namespace ew
