#pragma once
// The byte ranges a delta update fetches, the answers that carry them (one range
// with Content-Range, or several in a multipart/byteranges body), and the
// assembly of the package, in order, from those ranges and the old program.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update/http_client.h"
#include "update/zsync_control.h"
#include "update/zsync_match.h"

namespace ew {

namespace zsync_range_text {
inline constexpr std::string_view kBadPart = "a part of the ranges answer is malformed";
inline constexpr std::string_view kUnended = "the ranges answer ended early";
inline constexpr std::string_view kOutOfOrder = "the server left out bytes the package needs";
inline constexpr std::string_view kWrongLength = "the package on the server is not the length the control file gives";
inline constexpr std::string_view kBlockNotFound = "a block of the package is neither in the program nor fetched";
}  // namespace zsync_range_text

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // one past the last byte
};

// The ranges of the package that no block of the old program provides, neighbours
// joined, the last one ending at the package's length.
std::vector<ByteRange> missing_ranges(const ZsyncControl& control, const std::vector<std::uint64_t>& found);
std::uint64_t total_bytes(const std::vector<ByteRange>& ranges);

// `ranges` with each neighbour closer than max_gap joined to the one before it.
std::vector<ByteRange> join_close_ranges(const std::vector<ByteRange>& ranges, std::uint64_t max_gap);

// What of `ranges` lies at or after `offset`, a range across it cut there.
std::vector<ByteRange> ranges_from(const std::vector<ByteRange>& ranges, std::uint64_t offset);

// The ranges as a Range header names them after "bytes=": "0-99,200-299".
std::string range_list(std::span<const ByteRange> ranges);

// The boundary of a "multipart/byteranges; boundary=..." type, quoted or not.
std::optional<std::string> byteranges_boundary(std::string_view content_type);

// Data of the package at an offset, as the answer delivers it.
using RangeSink = std::function<std::expected<void, std::string>(std::uint64_t offset, std::span<const std::uint8_t>)>;

// Reads a multipart/byteranges body fed in pieces of any size. Headers and
// delimiter lines are bounded, so what it holds stays small whatever arrives.
class ByterangesReader {
 public:
  ByterangesReader(std::string boundary, std::uint64_t package_length, RangeSink sink)
      : delimiter_("--" + std::move(boundary)), length_(package_length), sink_(std::move(sink)) {}
  std::expected<void, std::string> feed(std::span<const std::uint8_t> bytes);
  // The closing delimiter has been read.
  std::expected<void, std::string> finish() const;

 private:
  enum class State { Preamble, Headers, Data, AfterData, Done };
  std::expected<void, std::string> on_line(std::string_view line);

  std::string delimiter_;
  std::uint64_t length_;
  RangeSink sink_;
  State state_ = State::Preamble;
  std::string line_;
  std::optional<ContentRange> part_;
  std::uint64_t offset_ = 0, left_ = 0;  // of the part's data still to come
  std::size_t header_bytes_ = 0;
};

// Writes the package front to back: fetched ranges as they arrive, the blocks in
// between copied from the old program. `out` gets every byte once, in order.
class DeltaAssembler {
 public:
  using Output = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;
  DeltaAssembler(const ZsyncControl& control, const std::vector<std::uint64_t>& found, const ByteReader& old,
                 Output out)
      : c_(control), found_(found), old_(old), out_(std::move(out)) {}

  // Fetched bytes at `offset`. Bytes before the ones still missing are passed over;
  // a gap that the old program cannot fill is an error.
  std::expected<void, std::string> take(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Copies the rest from the old program.
  std::expected<void, std::string> finish();
  std::uint64_t written() const { return pos_; }

 private:
  std::expected<void, std::string> copy_until(std::uint64_t end);

  const ZsyncControl& c_;
  const std::vector<std::uint64_t>& found_;
  const ByteReader& old_;
  Output out_;
  std::uint64_t pos_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace ew
