/*
 * Downloads a package as a delta: reads its control file, looks for its blocks in the installed
 * program, requests the missing ranges in order and streams the merged bytes into a staging file
 * and a SHA-1 at once. rebuild drives it all; fetch_ranges feeds each answer to a sink that passes
 * it to the assembler, whose output goes to both the stream and the hash. The staged package is
 * sealed only after the SHA-1 agrees. Errors travel as strings, and one of them, kNoRanges, also
 * steers the fall back to single-range requests. DeltaProgress stands apart and merges the
 * progress of a delta with that of a full download after it.
 */
#include "update/zsync_delta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/failure.h"
#include "update/nettle_hashes.h"
#include "update/package_stream.h"
#include "update/zsync_control.h"
#include "update/zsync_match.h"
#include "update/zsync_ranges.h"

namespace ew {
namespace {

namespace t = zsync_delta_text;

std::unexpected<std::string> fail(std::string_view text, std::string_view detail = {}) {
  return std::unexpected(std::string(text) + std::string(detail));
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Owns the descriptor of the installed program for the length of a rebuild. A failed open does not
// throw: fd() is then negative and error() holds the errno.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), error_(fd_ < 0 ? errno : 0) {}
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  int error() const { return error_; }

 private:
  // Declared before error_: members initialise in this order, and error_ looks at fd_ and at the
  // errno that open has just left.
  int fd_;
  int error_;
};

// The reader borrows fd, which must stay open as long as the reader is used. It may return fewer
// bytes than asked, and 0 at the end of the file, so callers loop; only an interrupted read is
// repeated here.
ByteReader reader_of(int fd) {
  return [fd](std::uint64_t offset, std::span<std::uint8_t> into) -> std::expected<std::size_t, std::string> {
    for (;;) {
      const ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(std::system_category().message(errno));
    }
  };
}

// The SHA-1 of the rebuilt package, taken a buffer behind on a thread of its own, so
// it overlaps reading the old program, the answers and the writes. Without a thread to
// spare it is taken as the bytes come.
class Sha1Behind {
 public:
  explicit Sha1Behind(const NettleHashes& lib) : lib_(lib) {
    lib_.sha1_init(&ctx_);
    filling_.reserve(kBufferBytes);
    hashing_.reserve(kBufferBytes);
  }
  // Not copyable, because a running worker holds this object's address.
  Sha1Behind(const Sha1Behind&) = delete;
  Sha1Behind& operator=(const Sha1Behind&) = delete;
  ~Sha1Behind() { wait(); }

  // A full buffer is handed over at once, so filling_ has room whenever the loop starts and each
  // pass takes at least one byte. With 4 MiB buffers, 10 MiB of input causes two hand-overs and
  // leaves 2 MiB for finish().
  void update(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kBufferBytes - filling_.size());
      filling_.insert(filling_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      if (filling_.size() == kBufferBytes) hand_over();
    }
  }
  std::array<std::uint8_t, SHA1_DIGEST_SIZE> finish() {
    // The worker may still be adding the previous buffer to ctx_; the tail has to come after it,
    // or the sum would be wrong.
    wait();
    lib_.sha1_update(&ctx_, filling_.size(), filling_.data());
    filling_.clear();
    std::array<std::uint8_t, SHA1_DIGEST_SIZE> sum{};
    lib_.sha1_digest(&ctx_, sum.size(), sum.data());
    return sum;
  }

 private:
  static constexpr std::size_t kBufferBytes = 4u << 20;

  // After this no other thread touches ctx_ or hashing_. It must also precede assigning to or
  // destroying worker_, since std::thread terminates the program if it is still joinable then.
  void wait() {
    if (worker_.joinable()) worker_.join();
  }
  void hand_over() {
    // Joining before the swap keeps the buffers in order and bounds memory to two of them: a
    // caller faster than the hash waits here.
    wait();
    std::swap(filling_, hashing_);
    filling_.clear();
    try {
      worker_ = std::thread([this] { lib_.sha1_update(&ctx_, hashing_.size(), hashing_.data()); });
    } catch (const std::system_error&) {
      // The assignment did not happen, so worker_ is still empty and the full buffer is hashed
      // here, in its turn.
      lib_.sha1_update(&ctx_, hashing_.size(), hashing_.data());
    }
  }

  const NettleHashes& lib_;
  sha1_ctx ctx_;
  std::vector<std::uint8_t> filling_, hashing_;
  std::thread worker_;
};

// Needs offer.zsync_url to be set, which delta_applies checks. The body is held in memory, so its
// size is checked as each chunk arrives and the transfer stops at the first one that passes the
// bound.
std::expected<ZsyncControl, std::string> fetch_control(const UpdateOffer& offer) {
  std::vector<std::uint8_t> body;
  bool too_large = false;
  std::size_t bound = zsync_control_bound({});
  HttpRequest request = update_request(offer.settings, *offer.zsync_url, t::kAccept);
  // Its size follows the package's: the package's limits, so a slow link still gets it
  // and a silent one falls back within the stall limit.
  request.stall_timeout = offer.settings.stall_timeout;
  auto head = http_get(
      request,
      [](const HttpResponseHead& h) { return is_success(h.status); },
      [&](std::span<const std::uint8_t> chunk) {
        body.insert(body.end(), chunk.begin(), chunk.end());
        // The bound grows once the header, a line at a time, names the package length.
        if (bound == zsync_control_bound({}) && std::memchr(chunk.data(), '\n', chunk.size())) {
          // Computed from all of the body so far, since a header line may be split between chunks.
          // Once the bound differs from the starting one it is not computed again.
          bound = zsync_control_bound(body);
        }
        too_large = body.size() > bound;
        return !too_large;
      });
  if (!head) return std::unexpected(head.error().message);
  if (!is_success(head->status)) return fail(t::kControlRefused, status_with_reason(head->status));
  if (too_large) return fail(t::kControlTooLarge);
  return read_zsync_control(body);
}

enum class RangesAnswer { AsAsked, OneRange };

// One request for a group of ranges, its answer handed to the assembler. A server
// may answer a group with one range alone: OneRange says so.
std::expected<RangesAnswer, std::string> fetch_ranges(HttpSession& session, const UpdateOffer& offer,
                                                      std::span<const ByteRange> group, std::uint64_t length,
                                                      const RangeSink& sink) {
  HttpRequest request = update_request(offer.settings, offer.package_url, t::kAccept);
  // Like the whole package's body: slow is fine, silent is not.
  request.stall_timeout = offer.settings.stall_timeout;
  request.headers.push_back("Range: bytes=" + range_list(group));
  // Set when a callback ends the transfer, to tell the caller why; it is looked at after the
  // transport's own error.
  std::optional<std::string> failure;
  std::optional<ByterangesReader> multipart;
  std::uint64_t single_at = 0;

  auto head = session.get(
      request,
      [&](const HttpResponseHead& h) {
        // A 200 carries the whole package from its first byte, so the body is refused before any
        // of it reaches the sink. rebuild compares this very text to decide whether single ranges
        // are worth a try.
        if (h.status == 200) {
          failure = std::string(t::kNoRanges);
          return false;
        }
        if (h.status != 206) {
          failure = std::string(t::kRangeStatus) + status_with_reason(h.status);
          return false;
        }
        if (auto boundary = byteranges_boundary(h.content_type)) {
          multipart.emplace(std::move(*boundary), length, sink);
          return true;
        }
        const auto& range = h.content_range;
        if (!range) {
          failure = std::string(t::kNoContentRange);
          return false;
        }
        // The complete length is optional in Content-Range; when given, a different one means the
        // server holds another file than the control file describes.
        if (range->complete && *range->complete != length) {
          failure = std::string(zsync_range_text::kWrongLength);
          return false;
        }
        single_at = range->first;
        return true;
      },
      [&](std::span<const std::uint8_t> chunk) {
        auto fed = multipart ? multipart->feed(chunk) : sink(single_at, chunk);
        if (!fed) {
          failure = fed.error();
          return false;
        }
        // A single range arrives in several chunks, each placed where the last ended: a range from
        // 4096 whose first chunk has 1000 bytes goes on at 5096.
        if (!multipart) single_at += chunk.size();
        return true;
      });
  if (!head) return std::unexpected(head.error().message);
  if (failure) return std::unexpected(*failure);
  if (multipart) {
    if (auto r = multipart->finish(); !r) return std::unexpected(r.error());
    return RangesAnswer::AsAsked;
  }
  return group.size() > 1 ? RangesAnswer::OneRange : RangesAnswer::AsAsked;
}

std::expected<DeltaResult, std::string> rebuild(const UpdateOffer& offer, const ChunkCallback& on_chunk) {
  const UpdateSettings& s = offer.settings;
  ReadOnlyFile program(s.executable_path);
  if (program.fd() < 0) return std::unexpected(std::system_category().message(program.error()));
  struct stat st {};
  if (::fstat(program.fd(), &st) != 0) return std::unexpected(std::system_category().message(errno));
  const ByteReader old = reader_of(program.fd());

  auto control = fetch_control(offer);
  if (!control) return std::unexpected(control.error());
  auto found = match_blocks(*control, static_cast<std::uint64_t>(st.st_size), old);
  if (!found) return std::unexpected(found.error());
  const std::vector<ByteRange> missing = missing_ranges(*control, *found);
  // Not constant: the single-range fallback below changes the total, and the sink reports whatever
  // it holds at that moment.
  std::uint64_t to_fetch = total_bytes(missing);

  StagingRequest where;
  where.size = control->length;
  auto made = StagedPackage::create(install_options(s), where);
  if (!made) return std::unexpected(made.error().text);
  StagedPackage staged = std::move(*made);
  std::optional<PackageStream> stream;
  stream.emplace(&staged, signature_is_prehashed(offer.signature));
  auto hashes = nettle_hashes();  // loaded already by the matching
  if (!hashes) return std::unexpected(hashes.error());
  Sha1Behind sha1(**hashes);

  DeltaAssembler assembler(*control, *found, old, [&](std::span<const std::uint8_t> bytes)
                                                      -> std::expected<void, std::string> {
    sha1.update(bytes);
    if (stream->push(bytes)) return {};
    auto written = stream->finish();  // says why the write failed
    return std::unexpected(written ? std::string("the staging file could not be written") : written.error());
  });
  std::uint64_t fetched = 0;
  const RangeSink sink = [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    fetched += bytes.size();
    // Bytes the assembler rejects are counted as fetched but not reported as progress.
    if (auto r = assembler.take(offset, bytes); !r) return r;
    on_chunk(bytes.size(), to_fetch);
    return std::expected<void, std::string>{};
  };
  HttpSession session;
  for (std::size_t i = 0; i < missing.size(); i += kRangesPerRequest) {
    // 250 missing ranges make groups of 100, 100 and 50.
    const auto group = std::span(missing).subspan(i, std::min(kRangesPerRequest, missing.size() - i));
    auto answer = fetch_ranges(session, offer, group, control->length, sink);
    // A refusal of a group of several ranges may concern only the multiple form, so single ranges
    // are tried; a refusal of one range is final.
    const bool one_at_a_time = (!answer && answer.error() == t::kNoRanges && group.size() > 1) ||
                               (answer && *answer == RangesAnswer::OneRange);
    if (!answer && !one_at_a_time) return std::unexpected(answer.error());
    if (!one_at_a_time) continue;
    // This server answers one range per request: the rest one request each on the
    // same connection, close neighbours joined.
    const auto spans = join_close_ranges(ranges_from(missing, assembler.written()), kGapWorthARequest);
    // Bytes already received stay in the total, and the gaps swallowed by joining are added to it.
    to_fetch = fetched + total_bytes(spans);
    for (const ByteRange& span : spans) {
      if (auto r = fetch_ranges(session, offer, {&span, 1}, control->length, sink); !r) {
        return std::unexpected(r.error());
      }
    }
    // The spans cover all that was left, so the remaining groups must not be requested again.
    break;
  }
  if (auto r = assembler.finish(); !r) return std::unexpected(r.error());

  auto digest = stream->finish();
  if (!digest) return std::unexpected(digest.error());
  // The stream points at staged, which is moved from below.
  stream.reset();
  if (sha1.finish() != control->sha1) return fail(t::kChecksum);
  if (auto sealed = staged.seal(); !sealed) return std::unexpected(sealed.error());
  // Read first, because the braces below evaluate left to right and move staged before they reach
  // the size.
  const std::uint64_t size = staged.size();
  return DeltaResult{DownloadedPackage{std::move(staged), *digest, size, std::nullopt}, fetched,
                     control->length - to_fetch};
}

}  // namespace

bool delta_applies(const UpdateOffer& offer) {
  const auto kind = offer.settings.package_kind;
  return offer.zsync_url && !(kind == PackageKind::Deb || kind == PackageKind::Rpm);
}

std::expected<DeltaResult, std::string> download_by_delta(const UpdateOffer& offer, const ChunkCallback& on_chunk) {
  // Even an allocation failure here leaves the full download to try.
  try {
    return rebuild(offer, on_chunk);
  } catch (...) {
    return std::unexpected(describe_exception(std::current_exception()));
  }
}

void DeltaProgress::delta(std::size_t length, std::uint64_t to_fetch) {
  // Lengths add up, while the total is replaced, since it can change midway.
  delta_done_ += length;
  delta_total_ = to_fetch;
  sink_(length, to_fetch);
}

void DeltaProgress::full(std::size_t length, std::optional<std::uint64_t> total) {
  if (delta_done_ == 0) return sink_(length, total);
  full_done_ += length;
  held_ += length;
  // Without a size there is no share to compare with: the delta's last report stands.
  if (!total) return;
  const std::uint64_t combined = delta_done_ + *total;
  // Compares two shares without dividing: (delta_done_ + full_done_) / combined against
  // delta_done_ / delta_total_. After 30 of 40 delta bytes and with a full size of 160, combined
  // is 190 and reports resume at 113 full bytes, as 143 * 40 = 5720 passes 30 * 190 = 5700. The
  // products need 128 bits because two sizes of 4 GiB already overflow 64.
  const unsigned __int128 reached = static_cast<unsigned __int128>(delta_done_ + full_done_) * delta_total_;
  // The cap keeps the delta's share at one or below; a larger share could not be reached even by a
  // complete download.
  const unsigned __int128 before = static_cast<unsigned __int128>(std::min(delta_done_, delta_total_)) * combined;
  if (reached < before) return;
  // Hands over all the bytes held back in one report, so a sink that adds up lengths misses none.
  sink_(static_cast<std::size_t>(held_), combined);
  held_ = 0;
}

}  // namespace ew
