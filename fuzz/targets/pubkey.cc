// The minisign public key file, as the update key's Base64 and as raw Base64 text.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "signature_errors.h"
#include "update/signature.h"

namespace {

using namespace ew::fuzz;

std::span<const std::uint8_t> package() {
  return {reinterpret_cast<const std::uint8_t*>(kPackage.data()), kPackage.size()};
}

const std::string& good_signature_b64() {
  static const std::string s = base64(signing_key().signature_file(kPackage, "timestamp:1\tfile:p", false));
  return s;
}

// Line 2 of the key file (a CR before the LF dropped), as the reader finds it.
std::string_view second_line(std::string_view text) {
  const std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return {};
  std::string_view rest = text.substr(lf + 1);
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r' && text.size() > lf + 1 + rest.size()) rest.remove_suffix(1);
  return rest;
}

bool has_second_line(std::string_view text) { return text.find('\n') != std::string_view::npos; }

std::string key_blob() {
  const SigningKey& k = signing_key();
  std::string blob = "Ed";
  blob.append(reinterpret_cast<const char*>(k.key_id.data()), k.key_id.size());
  blob.append(reinterpret_cast<const char*>(k.pk.data()), k.pk.size());
  return blob;
}

std::optional<std::string> decode(std::string_view b64) {
  std::string out(b64.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto r = ew::verify_update_signature(package(), good_signature_b64(), base64(text), "1.0.0", false);
  if (!r) EW_FUZZ_CHECK(is_signature_error(r.error()), r.error());
  // Accepted exactly when the file is UTF-8 and its second line is this key; the
  // key-identifier and tag bytes are checked, the second "d"/"D" both allowed.
  std::optional<std::string> blob;
  if (has_second_line(text)) blob = decode(second_line(text));
  std::string good = key_blob();
  std::string good_upper = good;
  good_upper[1] = 'D';
  const bool expect = is_valid_utf8(text) && blob && (*blob == good || *blob == good_upper);
  EW_FUZZ_CHECK(r.has_value() == expect, r ? std::string("accepted") : r.error());

  auto raw = ew::verify_update_signature(package(), good_signature_b64(), text, "1.0.0", false);
  if (!raw) EW_FUZZ_CHECK(is_signature_error(raw.error()), raw.error());
  return 0;
}
