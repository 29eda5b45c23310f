// The minisign signature file, as the offer's Base64 and as raw Base64 text.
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

const std::string& pubkey_b64() {
  static const std::string s = base64(signing_key().public_key_file());
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool require : {false, true}) {
    auto r = ew::verify_update_signature(package(), base64(text), pubkey_b64(), "1.0.0", require);
    if (!r) {
      EW_FUZZ_CHECK(is_signature_error(r.error()), r.error());
    } else {
      // Only a file signed by the key itself can pass; its trusted comment then
      // names 1.0.0 (or no version, when that is allowed).
      EW_FUZZ_CHECK(text.find("trusted comment: ") != std::string_view::npos, text);
    }
    auto raw = ew::verify_update_signature(package(), text, pubkey_b64(), "1.0.0", require);
    if (!raw) EW_FUZZ_CHECK(is_signature_error(raw.error()), raw.error());
  }
  return 0;
}
