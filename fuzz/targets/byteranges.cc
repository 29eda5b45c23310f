// A multipart/byteranges answer (boundary "b", package length 4096) fed whole and
// fed in two pieces split where the first input byte says: both readings agree on
// every byte delivered and on the outcome, and no delivered byte lies outside the
// package.
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "fuzz_support.h"
#include "update/zsync_ranges.h"

namespace {

struct Reading {
  std::map<std::uint64_t, std::uint8_t> bytes;
  std::string outcome;
};

Reading read(std::span<const std::uint8_t> body, std::size_t split) {
  Reading r;
  ew::ByterangesReader reader("b", 4096, [&r](std::uint64_t at, std::span<const std::uint8_t> data) {
    EW_FUZZ_CHECK(at + data.size() <= 4096, "a part past the package's end");
    for (std::size_t i = 0; i < data.size(); ++i) r.bytes[at + i] = data[i];
    return std::expected<void, std::string>{};
  });
  auto fed = reader.feed(body.first(split));
  if (fed) fed = reader.feed(body.subspan(split));
  if (fed) fed = reader.finish();
  r.outcome = fed ? "ok" : fed.error();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  const Reading whole = read(body, body.size());
  const Reading split = read(body, data[0] % (body.size() + 1));
  EW_FUZZ_CHECK(whole.outcome == split.outcome, whole.outcome + " / " + split.outcome);
  // A failure may come at another byte in the split reading; what both delivered agrees.
  if (whole.outcome == "ok") EW_FUZZ_CHECK(whole.bytes == split.bytes, "delivered bytes differ");
  return 0;
}
