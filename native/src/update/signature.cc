#include "update/signature.h"

#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <glib.h>
#include <sodium.h>

#include "update/libcrypto_digest.h"
#include "update/semver.h"

namespace ew {
namespace {

// User-visible texts of the signature check.
constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
constexpr std::string_view kDifferentKey =
    "The signature was created with a different key than the one provided";
constexpr std::string_view kVerificationFailed = "The signature verification failed";
constexpr std::string_view kMissingSignedVersion =
    "The update signature does not specify the version it was signed for, which "
    "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
    "`requireSignedVersion`.";
constexpr std::string_view kSeveralSignedVersions =
    "The update signature names more than one version it was signed for. Re-sign and "
    "re-publish this release with a single version field.";
constexpr std::string_view kBase64BadCharacter = "Invalid Base64 text: unexpected character at offset ";
constexpr std::string_view kBase64BadEnd = "Invalid Base64 text: wrong length or padding";

std::string not_utf8_text(std::string_view b64) {
  return "The signature " + std::string(b64) +
         " could not be decoded, please check if it is a valid base64 string. The signature "
         "must be the whole contents of the signature file written by the packaging step, "
         "passed as text.";
}

std::string version_mismatch_text(std::string_view signed_version, std::string_view announced) {
  return "The update was signed for version " + std::string(signed_version) +
         " but the update endpoint announced version " + std::string(announced) +
         ". The endpoint response may have been tampered with to force installing a "
         "different release.";
}

constexpr std::size_t kTagLen = 2;
constexpr std::size_t kKeyIdLen = 8;
constexpr std::size_t kPublicKeyLen = crypto_sign_PUBLICKEYBYTES;  // 32
constexpr std::size_t kSignatureLen = crypto_sign_BYTES;           // 64
constexpr std::size_t kKeyBlobLen = kTagLen + kKeyIdLen + kPublicKeyLen;  // 42
constexpr std::size_t kSigBlobLen = kTagLen + kKeyIdLen + kSignatureLen;  // 74
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVersionField = "version:";

struct PublicKey {
  std::array<std::uint8_t, kKeyIdLen> key_id;
  std::array<std::uint8_t, kPublicKeyLen> key;
};

struct SignatureFile {
  std::array<std::uint8_t, kTagLen> tag;
  std::array<std::uint8_t, kKeyIdLen> key_id;
  std::array<std::uint8_t, kSignatureLen> signature;
  std::string trusted_comment;
  std::array<std::uint8_t, kSignatureLen> global_signature;
};

// Standard alphabet with "=" padding; nothing is skipped.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, std::string* error) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t out_len = 0;
  const char* end = nullptr;
  const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr,
                                   &out_len, &end, sodium_base64_VARIANT_ORIGINAL);
  const std::size_t stop = end ? static_cast<std::size_t>(end - text.data()) : 0;
  if (rc != 0 || stop != text.size()) {
    if (error) {
      const std::size_t bad = text.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=");
      *error = bad == std::string_view::npos
                   ? std::string(kBase64BadEnd)
                   : std::string(kBase64BadCharacter) + std::to_string(bad);
    }
    return std::nullopt;
  }
  out.resize(out_len);
  return out;
}

// GLib stops at NUL, which is valid UTF-8 (a comment line may hold one).
bool is_utf8(std::string_view text) {
  const gchar* end = nullptr;
  while (!g_utf8_validate_len(text.data(), text.size(), &end)) {
    if (*end != '\0') return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  }
  return true;
}

// Base64 of a whole key or signature file, which must be UTF-8 text.
std::expected<std::string, std::string> decode_file_text(std::string_view b64) {
  std::string error;
  auto bytes = base64_decode(b64, &error);
  if (!bytes) return std::unexpected(error);
  std::string text(bytes->begin(), bytes->end());
  if (!is_utf8(text)) return std::unexpected(not_utf8_text(b64));
  return text;
}

// Lines end at a line feed; a carriage return just before it is not part of the line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

// A line that must decode to exactly n bytes.
template <std::size_t N>
bool decode_fixed(std::string_view line, std::array<std::uint8_t, N>& out) {
  auto bytes = base64_decode(line, nullptr);
  if (!bytes || bytes->size() != N) return false;
  std::memcpy(out.data(), bytes->data(), N);
  return true;
}

std::expected<PublicKey, std::string> read_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  std::array<std::uint8_t, kKeyBlobLen> blob{};
  if (lines.size() < 2 || !decode_fixed(lines[1], blob))
    return std::unexpected(std::string(kInvalidEncoding));
  if (blob[0] != 'E' || (blob[1] != 'd' && blob[1] != 'D'))
    return std::unexpected(std::string(kUnsupportedAlgorithm));
  PublicKey key;
  std::memcpy(key.key_id.data(), blob.data() + kTagLen, kKeyIdLen);
  std::memcpy(key.key.data(), blob.data() + kTagLen + kKeyIdLen, kPublicKeyLen);
  return key;
}

std::expected<SignatureFile, std::string> read_signature_file(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 4) return std::unexpected(std::string(kInvalidEncoding));
  std::array<std::uint8_t, kSigBlobLen> blob{};
  SignatureFile sig;
  if (!decode_fixed(lines[1], blob) || !decode_fixed(lines[3], sig.global_signature) ||
      !lines[2].starts_with(kTrustedPrefix))
    return std::unexpected(std::string(kInvalidEncoding));
  std::memcpy(sig.tag.data(), blob.data(), kTagLen);
  std::memcpy(sig.key_id.data(), blob.data() + kTagLen, kKeyIdLen);
  std::memcpy(sig.signature.data(), blob.data() + kTagLen + kKeyIdLen, kSignatureLen);
  if (sig.tag[0] != 'E' || (sig.tag[1] != 'd' && sig.tag[1] != 'D'))
    return std::unexpected(std::string(kUnsupportedAlgorithm));
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  return sig;
}

// The signed version, none, or the refusal when several fields name one: a file
// name or another field written before the real one must not choose it.
std::expected<std::optional<std::string_view>, std::string> signed_version(std::string_view trusted_comment) {
  std::optional<std::string_view> found;
  std::size_t start = 0;
  while (start <= trusted_comment.size()) {
    std::size_t tab = trusted_comment.find('\t', start);
    if (tab == std::string_view::npos) tab = trusted_comment.size();
    const std::string_view field = trusted_comment.substr(start, tab - start);
    if (field.starts_with(kVersionField)) {
      if (found) return std::unexpected(std::string(kSeveralSignedVersions));
      found = field.substr(kVersionField.size());
    }
    start = tab + 1;
  }
  return found;
}

std::string_view strip_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

bool versions_match(std::string_view signed_text, std::string_view announced) {
  auto s = parse_semver(strip_v(signed_text));
  auto a = parse_semver(strip_v(announced));
  if (s && a) return same_version(*s, *a);
  return signed_text == announced;
}

}  // namespace

namespace {

// Yields 0 when the package signature holds; reads the package only when called.
using PackageCheck = std::function<std::expected<int, std::string>(const SignatureFile&, const PublicKey&)>;

std::expected<void, std::string> verify(std::string_view signature_b64, std::string_view pubkey_b64,
                                        std::string_view announced_version, bool require_signed_version,
                                        const PackageCheck& check_package) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));

  auto key_text = decode_file_text(pubkey_b64);
  if (!key_text) return std::unexpected(key_text.error());
  auto key = read_public_key(*key_text);
  if (!key) return std::unexpected(key.error());

  auto sig_text = decode_file_text(signature_b64);
  if (!sig_text) return std::unexpected(sig_text.error());
  auto sig = read_signature_file(*sig_text);
  if (!sig) return std::unexpected(sig.error());

  if (sig->key_id != key->key_id) return std::unexpected(std::string(kDifferentKey));

  auto rc = check_package(*sig, *key);
  if (!rc) return std::unexpected(rc.error());
  if (*rc != 0) return std::unexpected(std::string(kVerificationFailed));

  // The trusted comment is bound to the package signature by the second signature.
  std::vector<std::uint8_t> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(),
                                  key->key.data()) != 0)
    return std::unexpected(std::string(kVerificationFailed));

  const auto version = signed_version(sig->trusted_comment);
  if (!version) return std::unexpected(version.error());
  if (!*version) {
    if (require_signed_version) return std::unexpected(std::string(kMissingSignedVersion));
    return {};
  }
  if (!versions_match(**version, announced_version))
    return std::unexpected(version_mismatch_text(**version, announced_version));
  return {};
}

bool is_prehashed(const SignatureFile& sig) { return sig.tag[1] == 'D'; }

int verify_digest(const SignatureFile& sig, const PublicKey& key, const PackageDigest::Value& digest) {
  return crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
}

int verify_bytes(const SignatureFile& sig, const PublicKey& key, std::span<const std::uint8_t> package) {
  return crypto_sign_verify_detached(sig.signature.data(), package.data(), package.size(), key.key.data());
}

// A read-only mapping of a whole file, unmapped when it goes.
class FileMapping {
 public:
  static std::expected<FileMapping, std::string> map(int fd, std::uint64_t size) {
    if (size == 0) return FileMapping(nullptr, 0);
    if (size > std::numeric_limits<std::size_t>::max())
      return std::unexpected(std::system_category().message(EFBIG));
    void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return std::unexpected(std::system_category().message(errno));
    // Read once, front to back: pages behind the reader can go.
    ::madvise(p, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
    return FileMapping(p, static_cast<std::size_t>(size));
  }
  FileMapping(FileMapping&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(o.size_) {}
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  FileMapping& operator=(FileMapping&&) = delete;
  ~FileMapping() {
    if (data_) ::munmap(data_, size_);
  }
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(data_), size_}; }

 private:
  FileMapping(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_;
  std::size_t size_;
};

}  // namespace

PackageDigest::PackageDigest() : PackageDigest(Engine::Libcrypto) {}

PackageDigest::PackageDigest(Engine engine) {
  if (const LibcryptoDigest* lib = engine == Engine::Libcrypto ? libcrypto_digest() : nullptr) {
    EVP_MD_CTX* ctx = lib->ctx_new();
    if (ctx && lib->init(ctx, lib->blake2b512(), nullptr) == 1) {
      context_ = ctx;
      return;
    }
    lib->ctx_free(ctx);
  }
  // Picks libsodium's implementation for this processor; safe to repeat, and a
  // failure only costs speed.
  [[maybe_unused]] const int ready = sodium_init();
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

PackageDigest::~PackageDigest() {
  if (context_) libcrypto_digest()->ctx_free(static_cast<EVP_MD_CTX*>(context_));
}

void PackageDigest::update(std::span<const std::uint8_t> bytes) {
  if (!context_) {
    crypto_generichash_update(&state_, bytes.data(), bytes.size());
  } else if (libcrypto_digest()->update(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1) {
    failed_ = true;
  }
}

PackageDigest::Value PackageDigest::finish() {
  Value out{};
  if (!context_) {
    crypto_generichash_final(&state_, out.data(), out.size());
    return out;
  }
  unsigned int length = 0;
  const bool done = libcrypto_digest()->final(static_cast<EVP_MD_CTX*>(context_), out.data(), &length) == 1;
  // A failed hash must not pass for one: zeros verify no signature.
  if (failed_ || !done || length != out.size()) out.fill(0);
  return out;
}

bool signature_is_prehashed(std::string_view signature_b64) {
  auto text = decode_file_text(signature_b64);
  if (!text) return false;
  auto sig = read_signature_file(*text);
  return sig && is_prehashed(*sig);
}

std::expected<void, std::string> verify_update_signature(std::span<const std::uint8_t> package,
                                                         std::string_view signature_b64,
                                                         std::string_view pubkey_b64,
                                                         std::string_view announced_version,
                                                         bool require_signed_version) {
  return verify(signature_b64, pubkey_b64, announced_version, require_signed_version,
                [&](const SignatureFile& sig, const PublicKey& key) -> std::expected<int, std::string> {
                  if (!is_prehashed(sig)) return verify_bytes(sig, key, package);
                  PackageDigest digest;
                  digest.update(package);
                  return verify_digest(sig, key, digest.finish());
                });
}

std::expected<void, std::string> verify_staged_signature(const StagedContent& package,
                                                         std::string_view signature_b64,
                                                         std::string_view pubkey_b64,
                                                         std::string_view announced_version,
                                                         bool require_signed_version) {
  return verify(signature_b64, pubkey_b64, announced_version, require_signed_version,
                [&](const SignatureFile& sig, const PublicKey& key) -> std::expected<int, std::string> {
                  if (is_prehashed(sig)) {
                    if (package.digest) return verify_digest(sig, key, *package.digest);
                    // Not hashed on the way: hash the file now.
                    auto mapped = FileMapping::map(package.fd, package.size);
                    if (!mapped) return std::unexpected(mapped.error());
                    PackageDigest digest;
                    digest.update(mapped->bytes());
                    return verify_digest(sig, key, digest.finish());
                  }
                  auto mapped = FileMapping::map(package.fd, package.size);
                  if (!mapped) return std::unexpected(mapped.error());
                  return verify_bytes(sig, key, mapped->bytes());
                });
}

}  // namespace ew
