#pragma once
// Helpers shared by the fuzz targets: a fixed signing key, minisign files made from
// it, and small reference readers used as oracles.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ew::fuzz {

// Stops the run with a message; libFuzzer keeps the input that got here.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "ORACLE MISMATCH: %s\n  %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}
#define EW_FUZZ_CHECK(cond, detail) \
  do {                              \
    if (!(cond)) ::ew::fuzz::fail(#cond, (detail)); \
  } while (0)

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// The same key in every process, so committed seeds carry its key identifier.
struct SigningKey {
  std::array<unsigned char, 8> key_id{'e', 'w', 'f', 'u', 'z', 'z', 'k', '1'};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  SigningKey() {
    if (sodium_init() < 0) std::abort();
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }

  std::string public_key_file() const {
    std::string blob = "Ed";
    blob.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    blob.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return "untrusted comment: minisign public key of the fuzz key\n" + base64(blob) + "\n";
  }

  std::string sign_raw(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
    return sig;
  }

  // A whole signature file; `prehashed` gives the "ED" form.
  std::string signature_file(std::string_view package, std::string_view trusted_comment,
                             bool prehashed) const {
    std::string signed_part;
    if (prehashed) {
      std::string digest(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                         reinterpret_cast<const unsigned char*>(package.data()), package.size(), nullptr, 0);
      signed_part = sign_raw(digest);
    } else {
      signed_part = sign_raw(package);
    }
    std::string blob = prehashed ? "ED" : "Ed";
    blob.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    blob += signed_part;
    std::string global = sign_raw(signed_part + std::string(trusted_comment));
    return "untrusted comment: signature from the fuzz key\n" + base64(blob) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + base64(global) + "\n";
  }
};

inline const SigningKey& signing_key() {
  static const SigningKey key;
  return key;
}

inline constexpr std::string_view kPackage = "fuzz package bytes\n";

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF; NUL is valid.
inline bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Semantic version as the update rules read it, kept apart from the product's parser.
struct RefVersion {
  std::uint64_t major, minor, patch;
  std::vector<std::string> pre, build;
  bool operator==(const RefVersion&) const = default;
};

inline std::optional<std::uint64_t> ref_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

inline std::optional<std::vector<std::string>> ref_identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return std::nullopt;
    bool numeric = true;
    for (char c : id) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return std::nullopt;
      numeric = numeric && digit;
    }
    if (pre && numeric && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

inline std::optional<RefVersion> ref_parse_version(std::string_view s) {
  RefVersion v{};
  const std::size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    auto build = ref_identifiers(s.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = *build;
    s = s.substr(0, plus);
  }
  const std::size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    auto pre = ref_identifiers(s.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = *pre;
    s = s.substr(0, dash);
  }
  const std::size_t d1 = s.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const std::size_t d2 = s.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto ma = ref_number(s.substr(0, d1));
  auto mi = ref_number(s.substr(d1 + 1, d2 - d1 - 1));
  auto pa = ref_number(s.substr(d2 + 1));
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma, v.minor = *mi, v.patch = *pa;
  return v;
}

inline std::string_view strip_leading_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

}  // namespace ew::fuzz
