#pragma once
// Engine policies a site gets when the window navigates to it. Pure.
#include <span>
#include <string>
#include <string_view>

namespace ew {

// The chat plays a sound when a message arrives, started by the page, not by a
// click: the official Gateway pages may start media with sound. Every other
// site keeps the engine's rule (muted autoplay only).
enum class AutoplayRule { EngineDefault, AllowWithSound };

AutoplayRule autoplay_rule(std::string_view url, std::span<const std::string> official_origins);

}  // namespace ew
