// Content-Range of a resumed package: "bytes FIRST-LAST/COMPLETE" or ".../*", with
// FIRST <= LAST < COMPLETE; anything else reads as none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "update/http_client.h"

namespace {

std::optional<std::uint64_t> number(std::string_view v) {
  if (v.empty()) return std::nullopt;
  unsigned __int128 n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > UINT64_MAX) return std::nullopt;
  }
  return static_cast<std::uint64_t>(n);
}

std::optional<ew::ContentRange> reference(std::string_view v) {
  if (v.substr(0, 6) != "bytes ") return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = number(v.substr(0, dash)), last = number(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  const std::string_view tail = v.substr(slash + 1);
  if (tail == "*") return ew::ContentRange{*first, *last, std::nullopt};
  const auto complete = number(tail);
  if (!complete || *complete <= *last) return std::nullopt;
  return ew::ContentRange{*first, *last, complete};
}

bool same(const std::optional<ew::ContentRange>& a, const std::optional<ew::ContentRange>& b) {
  if (!a || !b) return !a && !b;
  return a->first == b->first && a->last == b->last && a->complete == b->complete;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view v(reinterpret_cast<const char*>(data), size);
  const auto got = ew::parse_content_range(v);
  EW_FUZZ_CHECK(same(got, reference(v)), std::string(v));
  return 0;
}
