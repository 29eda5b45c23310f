#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

namespace ew {

// The BLAKE2b-512 hash that a prehashed signature covers, fed as the package arrives:
// libcrypto's where the system has it (faster), libsodium's otherwise.
class PackageDigest {
 public:
  using Value = std::array<std::uint8_t, crypto_generichash_BYTES_MAX>;
  enum class Engine { Libcrypto, Libsodium };
  PackageDigest();
  // Tests compare the two engines.
  explicit PackageDigest(Engine engine);
  PackageDigest(const PackageDigest&) = delete;
  PackageDigest& operator=(const PackageDigest&) = delete;
  ~PackageDigest();
  void update(std::span<const std::uint8_t> bytes);
  Value finish();
  Engine engine() const { return context_ ? Engine::Libcrypto : Engine::Libsodium; }

 private:
  void* context_ = nullptr;  // libcrypto's EVP_MD_CTX, when it is used
  bool failed_ = false;      // a libcrypto call failed: the digest matches nothing
  crypto_generichash_state state_;
};

// True when the signature text reads as a prehashed one; anything unreadable is
// left to the verification to report.
bool signature_is_prehashed(std::string_view signature_b64);

// A package written to a file: its descriptor (readable), its size and, when it
// was hashed on the way, its digest.
struct StagedContent {
  int fd = -1;
  std::uint64_t size = 0;
  std::optional<PackageDigest::Value> digest;
};

// Checks a minisign signature of an update package against the update public key.
// Both texts are standard Base64 (with padding) of the whole key or signature file.
// When the trusted comment carries a "version:" field it must name the announced
// version; without one the check fails only if require_signed_version is set, and
// with more than one it always fails.
std::expected<void, std::string> verify_update_signature(std::span<const std::uint8_t> package,
                                                         std::string_view signature_b64,
                                                         std::string_view pubkey_b64,
                                                         std::string_view announced_version,
                                                         bool require_signed_version);

// The same check for a staged package: a prehashed signature against the digest taken
// on the way, a legacy one over a read-only mapping of the file.
std::expected<void, std::string> verify_staged_signature(const StagedContent& package,
                                                         std::string_view signature_b64,
                                                         std::string_view pubkey_b64,
                                                         std::string_view announced_version,
                                                         bool require_signed_version);

}  // namespace ew
