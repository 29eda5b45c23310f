#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace ew {

// Checks a minisign signature of an update package against the update public key.
// Both texts are standard Base64 (with padding) of the whole key or signature file.
// When the trusted comment carries a "version:" field it must name the announced
// version; without one the check fails only if require_signed_version is set.
std::expected<void, std::string> verify_update_signature(std::span<const std::uint8_t> package,
                                                         std::string_view signature_b64,
                                                         std::string_view pubkey_b64,
                                                         std::string_view announced_version,
                                                         bool require_signed_version);

}  // namespace ew
