// Content-Length: visible ASCII, one optional "+", an unsigned 64-bit decimal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "update/http_client.h"

namespace {

std::optional<std::uint64_t> reference(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  unsigned __int128 n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > UINT64_MAX) return std::nullopt;  // more digits only make it larger
  }
  return static_cast<std::uint64_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view v(reinterpret_cast<const char*>(data), size);
  const auto got = ew::parse_content_length(v);
  const auto want = reference(v);
  EW_FUZZ_CHECK(got == want, std::string(v) + " -> " + (got ? std::to_string(*got) : "none"));
  return 0;
}
