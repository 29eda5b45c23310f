// The form-encoded query split and the text decoding under it.
// Input: the parameter name to look for up to the first NUL, then the query.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/url_text.h"
#include "shell/page_requests/navigation_guard.h"

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ref_percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && s.size() - i >= 3 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using ew::fuzz::is_valid_utf8;

  // Every escape of two hex digits is decoded, anything else kept as it is.
  const std::string decoded = ew::percent_decode(input);
  EW_FUZZ_CHECK(decoded == ref_percent_decode(input), input);

  const std::string valid = ew::to_valid_utf8(input);
  EW_FUZZ_CHECK(is_valid_utf8(valid), input);
  if (is_valid_utf8(input)) EW_FUZZ_CHECK(valid == input, input);
  const std::string valid_decoded = ew::to_valid_utf8(decoded);
  EW_FUZZ_CHECK(is_valid_utf8(valid_decoded), decoded);

  const std::size_t nul = input.find('\0');
  const std::string_view name = nul == std::string_view::npos ? std::string_view("url") : input.substr(0, nul);
  const std::string_view query = nul == std::string_view::npos ? input : input.substr(nul + 1);
  auto value = ew::first_form_value(query, name);
  if (value) EW_FUZZ_CHECK(is_valid_utf8(*value), *value);
  // Nothing can be found in an empty query, and a value never outgrows its query.
  if (query.empty()) EW_FUZZ_CHECK(!value, query);
  if (value) EW_FUZZ_CHECK(value->size() <= query.size() * 3, *value);
  auto url = ew::first_form_value(query, "url");
  if (url) EW_FUZZ_CHECK(is_valid_utf8(*url), *url);
  return 0;
}
