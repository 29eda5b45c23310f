#include "update/zsync_ranges.h"

#include <algorithm>
#include <cstring>

namespace ew {
namespace {

namespace t = zsync_range_text;

constexpr std::size_t kMaxLine = 8 * 1024;          // a delimiter or header line
constexpr std::size_t kMaxLinesBetweenParts = 16 * 1024;
constexpr std::size_t kCopyBytes = 1u << 20;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

}  // namespace

std::vector<ByteRange> missing_ranges(const ZsyncControl& c, const std::vector<std::uint64_t>& found) {
  std::vector<ByteRange> out;
  for (std::size_t i = 0; i < c.blocks.size() && i < found.size(); ++i) {
    if (found[i] != kBlockMissing) continue;
    const std::uint64_t start = static_cast<std::uint64_t>(i) * c.block_size;
    const std::uint64_t end = std::min<std::uint64_t>(start + c.block_size, c.length);
    if (!out.empty() && out.back().end == start) {
      out.back().end = end;
    } else {
      out.push_back({start, end});
    }
  }
  return out;
}

std::uint64_t total_bytes(const std::vector<ByteRange>& ranges) {
  std::uint64_t total = 0;
  for (const ByteRange& r : ranges) total += r.end - r.start;
  return total;
}

std::vector<ByteRange> join_close_ranges(const std::vector<ByteRange>& ranges, std::uint64_t max_gap) {
  std::vector<ByteRange> out;
  for (const ByteRange& r : ranges) {
    if (!out.empty() && r.start - out.back().end < max_gap) out.back().end = r.end;
    else out.push_back(r);
  }
  return out;
}

std::vector<ByteRange> ranges_from(const std::vector<ByteRange>& ranges, std::uint64_t offset) {
  std::vector<ByteRange> out;
  for (ByteRange r : ranges) {
    if (r.end <= offset) continue;
    r.start = std::max(r.start, offset);
    out.push_back(r);
  }
  return out;
}

std::string range_list(std::span<const ByteRange> ranges) {
  std::string out;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ranges[i].start) + "-" + std::to_string(ranges[i].end - 1);
  }
  return out;
}

std::optional<std::string> byteranges_boundary(std::string_view content_type) {
  const std::size_t semi = content_type.find(';');
  if (!iequals(trim(content_type.substr(0, semi)), "multipart/byteranges") || semi == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view params = content_type.substr(semi + 1);
  while (!params.empty()) {
    const std::size_t next = params.find(';');
    std::string_view param = trim(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "boundary")) continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // RFC 2046: 1 to 70 characters.
    if (value.empty() || value.size() > 70) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::expected<void, std::string> ByterangesReader::on_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view delimiter = delimiter_;
  const bool opens = line.starts_with(delimiter) && trim(line.substr(delimiter.size())).empty();
  const bool closes = line.starts_with(delimiter) && line.substr(delimiter.size()).starts_with("--");
  switch (state_) {
    case State::Preamble:
      if (opens) state_ = State::Headers;
      return {};
    case State::AfterData:
      // The line break before the delimiter belongs to it.
      if (line.empty()) return {};
      if (closes) {
        state_ = State::Done;
        return {};
      }
      if (!opens) return fail(t::kBadPart);
      state_ = State::Headers;
      part_.reset();
      return {};
    case State::Headers: {
      if (!line.empty()) {
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "Content-Range")) {
          part_ = parse_content_range(trim(line.substr(colon + 1)));
          if (!part_) return fail(t::kBadPart);
        }
        return {};
      }
      if (!part_) return fail(t::kBadPart);
      if (part_->complete && *part_->complete != length_) return fail(t::kWrongLength);
      // A part whose total is "*" still has to lie inside the package.
      if (part_->last >= length_) return fail(t::kWrongLength);
      offset_ = part_->first;
      left_ = part_->last - part_->first + 1;
      header_bytes_ = 0;
      state_ = State::Data;
      return {};
    }
    case State::Data:
    case State::Done:
      return {};
  }
  return {};
}

std::expected<void, std::string> ByterangesReader::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (state_ == State::Done) return {};  // an epilogue is not read
    if (state_ == State::Data) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
      if (auto r = sink_(offset_, bytes.first(n)); !r) return r;
      offset_ += n;
      left_ -= n;
      bytes = bytes.subspan(n);
      if (left_ == 0) state_ = State::AfterData;
      continue;
    }
    const auto* nl = static_cast<const std::uint8_t*>(std::memchr(bytes.data(), '\n', bytes.size()));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - bytes.data()) : bytes.size();
    if (line_.size() + take > kMaxLine) return fail(t::kBadPart);
    line_.append(reinterpret_cast<const char*>(bytes.data()), take);
    bytes = bytes.subspan(nl ? take + 1 : take);
    if (!nl) continue;
    // Lines between two parts' data (preamble, delimiters, headers) are bounded together.
    if ((header_bytes_ += line_.size() + 1) > kMaxLinesBetweenParts) return fail(t::kBadPart);
    auto r = on_line(line_);
    line_.clear();
    if (!r) return r;
  }
  return {};
}

std::expected<void, std::string> ByterangesReader::finish() const {
  if (state_ != State::Done) return fail(t::kUnended);
  return {};
}

std::expected<void, std::string> DeltaAssembler::copy_until(std::uint64_t end) {
  const std::uint64_t bs = c_.block_size;
  end = std::min(end, c_.length);
  while (pos_ < end) {
    const std::size_t block = static_cast<std::size_t>(pos_ / bs);
    if (block >= found_.size() || found_[block] == kBlockMissing) return fail(t::kBlockNotFound);
    // Blocks that follow each other in the old program too are read in one go.
    const std::uint64_t source = found_[block] + pos_ % bs;
    std::uint64_t run_end = std::min<std::uint64_t>((block + 1) * bs, end);
    for (std::size_t next = block + 1; run_end < end && run_end - pos_ < kCopyBytes; ++next) {
      if (found_[next] != found_[block] + (next - block) * bs) break;
      run_end = std::min<std::uint64_t>((next + 1) * bs, end);
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(run_end - pos_, kCopyBytes));
    buffer_.resize(std::max(buffer_.size(), n));
    std::size_t got = 0;
    while (got < n) {
      auto r = old_(source + got, std::span(buffer_.data() + got, n - got));
      if (!r) return std::unexpected(r.error());
      if (*r == 0) break;
      got += *r;
    }
    // The zeros the matcher saw past the old program's end.
    std::memset(buffer_.data() + got, 0, n - got);
    if (auto r = out_(std::span<const std::uint8_t>(buffer_.data(), n)); !r) return r;
    pos_ += n;
  }
  return {};
}

std::expected<void, std::string> DeltaAssembler::take(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (offset > c_.length || bytes.size() > c_.length - offset) return fail(t::kWrongLength);
  if (offset > pos_) {
    if (auto r = copy_until(offset); !r) return fail(t::kOutOfOrder);
  }
  const std::uint64_t end = offset + bytes.size();
  if (end <= pos_) return {};
  auto fresh = bytes.subspan(static_cast<std::size_t>(pos_ - offset));
  if (auto r = out_(fresh); !r) return r;
  pos_ = end;
  return {};
}

std::expected<void, std::string> DeltaAssembler::finish() { return copy_until(c_.length); }

}  // namespace ew
