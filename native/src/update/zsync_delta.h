#pragma once
// The delta road of an AppImage update: the package's control file, the blocks of
// the installed program that the package reuses, and HTTP range requests for the
// rest; the package is rebuilt in its staging file and checked against the control
// file's SHA-1. Any failure leaves nothing behind, and the caller downloads the
// whole package instead.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "update/package_download.h"

namespace ew {

namespace zsync_delta_text {
inline constexpr std::string_view kControlRefused = "the control file request failed with status ";
inline constexpr std::string_view kControlTooLarge = "the control file is larger than its package warrants";
inline constexpr std::string_view kNoRanges = "the server does not answer range requests";
inline constexpr std::string_view kRangeStatus = "the ranges request failed with status ";
inline constexpr std::string_view kNoContentRange = "a ranges answer names no range";
inline constexpr std::string_view kChecksum = "the rebuilt package does not match the control file's SHA-1";
inline constexpr std::string_view kFallbackLog = "delta update not used, downloading the whole package: ";
inline constexpr std::string_view kAccept = "application/octet-stream";
}  // namespace zsync_delta_text

// Ranges asked for in one request; servers commonly allow a hundred or more.
inline constexpr std::size_t kRangesPerRequest = 100;
// A server that answers one range at a time gets one request per range on a kept
// connection; two ranges are joined when the gap between them costs less than a
// request, a round trip: about this much at 20 ms on a link of a few Mbit/s.
inline constexpr std::uint64_t kGapWorthARequest = 16 * 1024;

// An offer the delta road can take: a control file is published and the package
// replaces the program file (not a Debian or RPM package).
bool delta_applies(const UpdateOffer& offer);

// What the delta road fetched: the package, and the bytes it cost.
struct DeltaResult {
  DownloadedPackage package;
  std::uint64_t fetched = 0;  // package bytes received in range answers
  std::uint64_t reused = 0;   // bytes taken from the installed program
};

// Rebuilds the offered package from the program at the executable path. on_chunk
// gets the package bytes of each range answer against all bytes to fetch.
std::expected<DeltaResult, std::string> download_by_delta(const UpdateOffer& offer, const ChunkCallback& on_chunk);

// The progress of a run that tries the delta first. The delta counts bytes fetched
// against bytes to fetch; a full download after a failed delta counts on from there,
// against both sizes together, and holds its reports back until they have passed
// the share the delta reached, so no percentage ever goes back.
class DeltaProgress {
 public:
  explicit DeltaProgress(ChunkCallback sink) : sink_(std::move(sink)) {}
  void delta(std::size_t length, std::uint64_t to_fetch);
  void full(std::size_t length, std::optional<std::uint64_t> total);

 private:
  ChunkCallback sink_;
  std::uint64_t delta_done_ = 0, delta_total_ = 0;
  std::uint64_t full_done_ = 0, held_ = 0;
};

}  // namespace ew
