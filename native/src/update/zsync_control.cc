/*
 * Reads a zsync control file: text header lines, an empty line, then one binary checksum record
 * per block of the package. zsync_control_bound() tells from the bytes received so far how large
 * the file may grow, and read_zsync_control() turns the complete bytes into a checked ZsyncControl
 * or an error text. Both use read_header() and bound_for_length(), so they apply the same limit.
 * Nothing is kept between calls.
 */
#include "update/zsync_control.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

namespace ew {
namespace {

namespace t = zsync_text;

constexpr std::size_t kHeaderBound = 64 * 1024;
constexpr std::uint64_t kBoundStep = 100ull << 20;  // per started 100 MiB of package ...
constexpr std::size_t kBoundPerStep = 1u << 20;     // ... 1 MiB of control file
// Keeps the block table within 40 MiB whatever a control file announces.
constexpr std::uint64_t kMaxBlocks = 1u << 21;
constexpr std::uint32_t kMinBlockSize = 128;
constexpr std::uint32_t kMaxBlockSize = 1u << 24;
// The newest format this reader knows; "Min-Version" above it is refused.
constexpr std::string_view kFormatVersion = "0.6.2";

std::unexpected<std::string> fail(std::string_view what, std::string_view detail = {}) {
  return std::unexpected(std::string(t::kLead) + std::string(what) + std::string(detail));
}

struct Header {
  std::map<std::string, std::string, std::less<>> fields;
  std::size_t end = 0;  // offset of the first block checksum
};

// The header lines up to the empty one; none when the header has not ended yet.
std::expected<std::optional<Header>, std::string> read_header(std::span<const std::uint8_t> bytes) {
  // Three outcomes: an error, an empty optional when the bytes stop before the empty line, or the
  // header. A bad line is reported as soon as it is complete, even if the header has not ended.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Header header;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::optional<Header>();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // For "Length: 5\n\n" this is 11, as `pos` is already past the second newline.
      header.end = pos;
      return std::optional<Header>(std::move(header));
    }
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) return fail(t::kBadLine);
    // The map of a compressed stream follows its key in binary: nothing after it reads as lines.
    const std::string_view key = line.substr(0, colon);
    if (key == "Z-Map2" || key == "Z-URL" || key == "Recompress") return fail(t::kCompressedTarget);
    // A key given twice keeps its first value, as zsync's own reader would use it.
    header.fields.emplace(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
}

std::optional<std::uint64_t> read_decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character that is no digit, so "12x" is caught by the
  // end check; a number above 64 bits is caught by `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::array<std::uint8_t, 20>> read_sha1(std::string_view text) {
  if (text.size() != 40) return std::nullopt;
  std::array<std::uint8_t, 20> out{};
  for (std::size_t i = 0; i < 20; ++i) {
    auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16);
    if (ec != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
  }
  return out;
}

// Filename, MTime, URL and zsync are accepted though nothing here reads their values; without its
// entry, such a key would be refused unless "Safe" lists it.
bool is_known(std::string_view key) {
  static constexpr std::string_view kKnown[] = {"zsync", "Min-Version", "Filename", "MTime", "Blocksize",
                                                "Length", "Hash-Lengths", "URL", "SHA-1", "Safe"};
  return std::ranges::find(kKnown, key) != std::end(kKnown);
}

// "Safe" names the keys a reader may pass over when it does not know them.
bool declared_safe(const Header& h, std::string_view key) {
  auto safe = h.fields.find("Safe");
  if (safe == h.fields.end()) return false;
  std::string_view list = safe->second;
  while (!list.empty()) {
    const std::size_t space = list.find(' ');
    if (list.substr(0, space) == key) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

// Rounds up: 10,000 bytes in blocks of 4,096 make 3. Adding block_size - 1 before dividing could
// overflow for a length near the 64-bit limit.
std::uint64_t block_count(std::uint64_t length, std::uint32_t block_size) {
  return length / block_size + (length % block_size != 0);
}

std::size_t bound_for_length(std::uint64_t length) {
  // 250 MiB is two full steps and a started one, so the bound is 3 MiB; an empty package still
  // gets 1 MiB.
  const std::uint64_t steps = std::max<std::uint64_t>(1, length / kBoundStep + (length % kBoundStep != 0));
  // Past what kMaxBlocks allows the reader refuses anyway.
  return static_cast<std::size_t>(std::min<std::uint64_t>(steps, 64) * kBoundPerStep);
}

}  // namespace

// A header that has not ended, is malformed or lacks a readable Length gets the small bound. No
// error is raised here; read_zsync_control() reports it.
std::size_t zsync_control_bound(std::span<const std::uint8_t> received) {
  auto header = read_header(received);
  if (!header || !*header) return kHeaderBound;
  auto length = (*header)->fields.find("Length");
  if (length == (*header)->fields.end()) return kHeaderBound;
  auto value = read_decimal(length->second);
  if (!value) return kHeaderBound;
  return std::max(kHeaderBound, bound_for_length(*value));
}

std::expected<ZsyncControl, std::string> read_zsync_control(std::span<const std::uint8_t> bytes) {
  auto read = read_header(bytes);
  if (!read) return std::unexpected(read.error());
  if (!*read) return fail(t::kHeaderUnended);
  const Header& h = **read;

  for (const auto& [key, value] : h.fields) {
    if (!is_known(key) && !declared_safe(h, key)) return fail(t::kUnknownKey, key);
  }
  if (auto min = h.fields.find("Min-Version"); min != h.fields.end() && min->second > kFormatVersion) {
    return fail(t::kBadValue, "Min-Version");
  }

  ZsyncControl c;
  auto field = [&h](std::string_view key) -> const std::string* {
    auto it = h.fields.find(key);
    return it == h.fields.end() ? nullptr : &it->second;
  };
  const std::string* length = field("Length");
  if (!length) return fail(t::kMissingKey, "Length");
  auto length_value = read_decimal(*length);
  if (!length_value) return fail(t::kBadValue, "Length");
  c.length = *length_value;

  const std::string* block_size = field("Blocksize");
  if (!block_size) return fail(t::kMissingKey, "Blocksize");
  auto size = read_decimal(*block_size);
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, 3000 & 2999 is not.
  // The range check also rules out 0, which would pass the bit test.
  if (!size || *size < kMinBlockSize || *size > kMaxBlockSize || (*size & (*size - 1)) != 0) {
    return fail(t::kBadValue, "Blocksize");
  }
  c.block_size = static_cast<std::uint32_t>(*size);

  if (const std::string* lengths = field("Hash-Lengths")) {
    unsigned v[3] = {};
    const char* p = lengths->data();
    const char* end = p + lengths->size();
    for (int i = 0; i < 3; ++i) {
      auto [next, ec] = std::from_chars(p, end, v[i]);
      // Three numbers with a comma after each but the last, nothing else.
      const bool last = i == 2;
      // "2,2,5" leaves `next` on a comma twice and then at the end. Testing against `end` first
      // avoids reading past the text.
      const bool separated = last ? next == end : next != end && *next == ',';
      if (ec != std::errc() || !separated) return fail(t::kBadValue, "Hash-Lengths");
      p = next + 1;
    }
    // More than 4 weak bytes would overrun the `weak` array filled further down, and the strong
    // bytes have to fit `block.strong`.
    if (v[0] < 1 || v[0] > 2 || v[1] < 1 || v[1] > 4 || v[2] < 3 || v[2] > 16) {
      return fail(t::kBadValue, "Hash-Lengths");
    }
    c.seq_matches = v[0];
    c.weak_bytes = v[1];
    c.strong_bytes = v[2];
  }

  const std::string* sha1 = field("SHA-1");
  if (!sha1) return fail(t::kMissingKey, "SHA-1");
  auto digest = read_sha1(*sha1);
  if (!digest) return fail(t::kBadValue, "SHA-1");
  c.sha1 = *digest;

  const std::uint64_t blocks = block_count(c.length, c.block_size);
  // Has to come before the multiplication and the resize below, which would otherwise follow
  // whatever length the header announces.
  if (blocks > kMaxBlocks || bytes.size() > std::max(kHeaderBound, bound_for_length(c.length))) {
    return fail(t::kTooLarge);
  }
  const std::size_t record = c.weak_bytes + c.strong_bytes;
  // The records must fill the rest exactly: 3 blocks with lengths 2,2,5 need 3 * 7 = 21 bytes.
  // h.end lies within `bytes`, so the subtraction cannot wrap.
  if (bytes.size() - h.end != blocks * record) return fail(t::kBlockSumsLength);

  c.blocks.resize(blocks);
  const std::uint8_t* p = bytes.data() + h.end;
  for (ZsyncBlockSum& block : c.blocks) {
    // The weak sum is published as the trailing bytes of a-high, a-low, b-high, b-low.
    std::uint8_t weak[4] = {};
    // Right-aligns the published bytes: with weak_bytes 2, the bytes 12 34 become 00 00 12 34, so
    // a is 0 and b is 0x1234.
    std::copy(p, p + c.weak_bytes, weak + 4 - c.weak_bytes);
    block.a = static_cast<std::uint16_t>(weak[0] << 8 | weak[1]);
    block.b = static_cast<std::uint16_t>(weak[2] << 8 | weak[3]);
    std::copy(p + c.weak_bytes, p + record, block.strong.begin());
    p += record;
  }
  return c;
}

}  // namespace ew
