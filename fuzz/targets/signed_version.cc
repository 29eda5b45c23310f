// The signed-version rule: a correctly signed file whose trusted comment and the
// announced version come from the input, so the check after the signatures runs.
// Input: one flag byte (bit 0 requireSignedVersion, bit 1 prehashed "ED"), the
// announced version up to the first line feed, then the trusted comment.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "signature_errors.h"
#include "update/signature.h"

namespace {

using namespace ew::fuzz;

constexpr std::string_view kMissing =
    "The update signature does not specify the version it was signed for, which "
    "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
    "`requireSignedVersion`.";

std::span<const std::uint8_t> package() {
  return {reinterpret_cast<const std::uint8_t*>(kPackage.data()), kPackage.size()};
}

const std::string& pubkey_b64() {
  static const std::string s = base64(signing_key().public_key_file());
  return s;
}

constexpr std::string_view kSeveral =
    "The update signature names more than one version it was signed for. Re-sign and "
    "re-publish this release with a single version field.";

// Fields are separated by tabs; those starting "version:", in order.
std::vector<std::string_view> signed_fields(std::string_view comment) {
  std::vector<std::string_view> found;
  while (true) {
    const std::size_t tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (field.starts_with("version:")) found.push_back(field.substr(8));
    if (tab == std::string_view::npos) return found;
    comment.remove_prefix(tab + 1);
  }
}

// What the rule says, or the text it must fail with.
std::optional<std::string> expected_refusal(std::string_view comment, std::string_view announced,
                                            bool require) {
  const auto fields = signed_fields(comment);
  if (fields.size() > 1) return std::string(kSeveral);
  auto s = fields.empty() ? std::nullopt : std::optional<std::string_view>(fields.front());
  if (!s) return require ? std::optional<std::string>(std::string(kMissing)) : std::nullopt;
  auto sv = ref_parse_version(strip_leading_v(*s));
  auto av = ref_parse_version(strip_leading_v(announced));
  const bool same = (sv && av) ? *sv == *av : *s == announced;
  if (same) return std::nullopt;
  return "The update was signed for version " + std::string(*s) +
         " but the update endpoint announced version " + std::string(announced) +
         ". The endpoint response may have been tampered with to force installing a different release.";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool require = data[0] & 1;
  const bool prehashed = data[0] & 2;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t lf = rest.find('\n');
  const std::string_view announced = rest.substr(0, lf);
  std::string_view comment = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  // The comment is one line of the file; a CR at its end would be taken for part of the line break.
  comment = comment.substr(0, comment.find('\n'));
  while (!comment.empty() && comment.back() == '\r') comment.remove_suffix(1);

  const std::string file = signing_key().signature_file(kPackage, comment, prehashed);
  auto r = ew::verify_update_signature(package(), base64(file), pubkey_b64(), announced, require);
  if (!is_valid_utf8(file)) {
    EW_FUZZ_CHECK(!r && r.error().starts_with("The signature "), r ? "accepted" : r.error());
    return 0;
  }
  auto refusal = expected_refusal(comment, announced, require);
  if (!refusal) {
    EW_FUZZ_CHECK(r.has_value(), r.error());
  } else {
    EW_FUZZ_CHECK(!r && r.error() == *refusal, r ? "accepted, expected: " + *refusal : r.error());
  }
  return 0;
}
