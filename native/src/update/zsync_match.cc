#include "update/zsync_match.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "update/nettle_hashes.h"

namespace ew {
namespace {

// The old file, read through a window that slides forward; past its end, zeros.
class SlidingWindow {
 public:
  SlidingWindow(const ByteReader& read, std::uint64_t size, std::size_t span)
      : read_(read), size_(size), span_(span), data_(span + kStep) {}

  // Makes [pos, pos + span] readable and returns how many positions from `pos` on
  // can be visited, and rolled past, before the next call (at least one).
  std::expected<std::size_t, std::string> reach(std::uint64_t pos) {
    if (pos < start_ || pos + span_ + 1 > start_ + filled_) {
      if (auto r = fill(pos); !r) return std::unexpected(r.error());
    }
    return static_cast<std::size_t>(start_ + filled_ - span_ - pos);
  }
  const std::uint8_t* at(std::uint64_t pos) const { return data_.data() + (pos - start_); }

 private:
  static constexpr std::size_t kStep = 1u << 20;

  std::expected<void, std::string> fill(std::uint64_t pos) {
    // Keep what is already here from pos on; read the rest.
    std::size_t kept = 0;
    if (pos >= start_ && pos < start_ + filled_) {
      kept = static_cast<std::size_t>(start_ + filled_ - pos);
      std::memmove(data_.data(), data_.data() + (pos - start_), kept);
    }
    start_ = pos;
    filled_ = kept;
    while (filled_ < data_.size()) {
      const std::uint64_t at = start_ + filled_;
      std::size_t got = 0;
      if (at < size_) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(data_.size() - filled_, size_ - at));
        auto r = read_(at, std::span(data_.data() + filled_, want));
        if (!r) return std::unexpected(r.error());
        got = *r;
        if (got == 0) size_ = at;  // the file ended early: the rest reads as zeros
      }
      if (got == 0) {
        std::memset(data_.data() + filled_, 0, data_.size() - filled_);
        filled_ = data_.size();
        break;
      }
      filled_ += got;
    }
    return {};
  }

  const ByteReader& read_;
  std::uint64_t size_;
  std::size_t span_;
  std::vector<std::uint8_t> data_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

struct Rolling {
  std::uint16_t a = 0, b = 0;
};

Rolling weak_of(const std::uint8_t* p, std::size_t len) {
  // b is the sum of each byte times the count of bytes from it to the end. Taken in
  // pieces of fixed length, with constant weights inside a piece, the loop vectorises;
  // sums modulo 2^16 come out the same from 32-bit lanes.
  constexpr std::size_t kPiece = 32;
  std::uint32_t a = 0, b = 0;
  std::size_t i = 0;
  for (; i + kPiece <= len; i += kPiece) {
    std::uint32_t sa = 0, sb = 0;
    for (std::size_t j = 0; j < kPiece; ++j) {
      sa += p[i + j];
      sb += static_cast<std::uint32_t>(kPiece - j) * p[i + j];
    }
    b += static_cast<std::uint32_t>(kPiece) * a + sb;
    a += sa;
  }
  for (; i < len; ++i) {
    a += p[i];
    b += a;
  }
  return {static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b)};
}

// One byte on: `out` leaves the window, `in` enters it.
void roll(Rolling& r, std::uint8_t out, std::uint8_t in, unsigned shift) {
  r.a = static_cast<std::uint16_t>(r.a - out + in);
  r.b = static_cast<std::uint16_t>(r.b - (static_cast<std::uint32_t>(out) << shift) + r.a);
}

// The package's blocks by the key of their weak sums: a bit filter that most windows
// stop at, then a chained hash table for the few that pass it.
class BlockTable {
 public:
  explicit BlockTable(const ZsyncControl& c)
      : pairs_(c.seq_matches > 1), a_mask_(c.a_mask()), b_mask_(c.b_mask()) {
    const std::size_t n = c.blocks.size();
    keys_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      Rolling next;
      // The last block pairs with the zeros that follow the end of the file.
      if (pairs_ && i + 1 < n) next = {c.blocks[i + 1].a, c.blocks[i + 1].b};
      keys_[i] = key({c.blocks[i].a, c.blocks[i].b}, next);
    }
    // About one window in 64 that matches nothing gets past the filter, which still
    // sits in a core's second-level cache up to a few hundred thousand blocks.
    filter_bits_ = std::clamp<unsigned>(std::bit_width(n) + 6, 16, 26);
    filter_.assign((std::size_t{1} << filter_bits_) / 64, 0);
    chain_bits_ = std::clamp<unsigned>(std::bit_width(n) + 1, 8, 24);
    head_.assign(std::size_t{1} << chain_bits_, kNone);
    next_.assign(n, kNone);
    for (std::size_t i = n; i-- > 0;) {
      const std::uint32_t f = slot(keys_[i], filter_bits_);
      filter_[f >> 6] |= std::uint64_t{1} << (f & 63);
      std::uint32_t& head = head_[slot(keys_[i], chain_bits_)];
      next_[i] = head;
      head = static_cast<std::uint32_t>(i);
    }
  }

  // The key of a window (and, with pairs, the window after it).
  std::uint32_t key(Rolling first, Rolling second) const {
    const std::uint16_t b = first.b & b_mask_;
    if (pairs_) return b | static_cast<std::uint32_t>(second.b & b_mask_) << 16;
    return b | static_cast<std::uint32_t>(first.a & a_mask_) << 16;
  }
  bool maybe(std::uint32_t key) const {
    const std::uint32_t f = slot(key, filter_bits_);
    return filter_[f >> 6] >> (f & 63) & 1;
  }
  // Calls fn with each block of that key, in block order.
  template <typename Fn>
  void each(std::uint32_t key, Fn&& fn) const {
    for (std::uint32_t i = head_[slot(key, chain_bits_)]; i != kNone; i = next_[i]) {
      if (keys_[i] == key) fn(i);
    }
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  static std::uint32_t slot(std::uint32_t key, unsigned bits) { return (key * 0x9E3779B1u) >> (32 - bits); }

  bool pairs_;
  std::uint16_t a_mask_, b_mask_;
  std::vector<std::uint32_t> keys_;
  unsigned filter_bits_ = 16, chain_bits_ = 8;
  std::vector<std::uint64_t> filter_;
  std::vector<std::uint32_t> head_, next_;
};

// The block a run of matches would go on with, its weak sum masked as published.
struct Expected {
  bool on = false;
  std::uint16_t a = 0, b = 0, a_mask = 0, b_mask = 0;
};

// Rolls on from p for at most len positions and stops at the first window that might
// match: the weak sum of the expected block, or a key the filter lets through. Returns
// how many positions it rolled past; the sums are those of the window it stopped at.
// The sums live in registers here, which is what most of the time is spent on.
template <bool Pairs>
std::size_t scan(const std::uint8_t* p, std::size_t len, std::size_t bs, unsigned shift, const BlockTable& table,
                 const Expected& e, Rolling& first, Rolling& second) {
  std::uint32_t a1 = first.a, b1 = first.b, a2 = second.a, b2 = second.b;
  std::size_t i = 0;
  for (; i < len; ++i) {
    if (e.on && ((a1 ^ e.a) & e.a_mask) == 0 && ((b1 ^ e.b) & e.b_mask) == 0) break;
    if (table.maybe(table.key({static_cast<std::uint16_t>(a1), static_cast<std::uint16_t>(b1)},
                              {static_cast<std::uint16_t>(a2), static_cast<std::uint16_t>(b2)})))
      break;
    const std::uint8_t out = p[i], mid = p[i + bs];
    a1 += mid - out;
    b1 += a1 - (static_cast<std::uint32_t>(out) << shift);
    if constexpr (Pairs) {
      const std::uint8_t in = p[i + 2 * bs];
      a2 += in - mid;
      b2 += a2 - (static_cast<std::uint32_t>(mid) << shift);
    }
  }
  first = {static_cast<std::uint16_t>(a1), static_cast<std::uint16_t>(b1)};
  second = {static_cast<std::uint16_t>(a2), static_cast<std::uint16_t>(b2)};
  return i;
}

// A second thread for the MD4s of a run of blocks that go on from a match: it takes
// the second half of each run while the caller does the first.
class Md4Helper {
 public:
  explicit Md4Helper(bool wanted) {
    if (!wanted) return;
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      // No thread to spare: every MD4 on the caller's.
    }
  }
  Md4Helper(const Md4Helper&) = delete;
  Md4Helper& operator=(const Md4Helper&) = delete;
  ~Md4Helper() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The MD4s of `count` windows of bs bytes, the first at `from` and each bs after the last.
  void digest(const std::uint8_t* from, std::size_t count, std::size_t bs, std::array<std::uint8_t, 16>* out) {
    const std::size_t theirs = thread_.joinable() && count >= kShared ? count / 2 : 0;
    const std::size_t mine = count - theirs;
    if (theirs) {
      std::lock_guard lock(mutex_);
      job_ = {from + mine * bs, theirs, bs, out + mine};
      pending_ = true;
      changed_.notify_all();
    }
    run({from, mine, bs, out});
    if (theirs) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !pending_; });
    }
  }

 private:
  // Shorter runs cost about as much in handing over as they save.
  static constexpr std::size_t kShared = 64;
  struct Job {
    const std::uint8_t* from = nullptr;
    std::size_t count = 0, bs = 0;
    std::array<std::uint8_t, 16>* out = nullptr;
  };
  static void run(const Job& j) {
    for (std::size_t k = 0; k < j.count; ++k) j.out[k] = zsync_strong_sum({j.from + k * j.bs, j.bs});
  }
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_ || quit_; });
      if (!pending_) return;
      const Job job = job_;
      lock.unlock();
      run(job);
      lock.lock();
      pending_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Job job_;
  bool pending_ = false, quit_ = false;
  std::thread thread_;
};

bool weak_equal(const ZsyncControl& c, std::size_t block, Rolling r) {
  const ZsyncBlockSum& s = c.blocks[block];
  return ((s.a ^ r.a) & c.a_mask()) == 0 && ((s.b ^ r.b) & c.b_mask()) == 0;
}

bool strong_equal(const ZsyncControl& c, std::size_t block, const std::array<std::uint8_t, 16>& digest) {
  return std::memcmp(c.blocks[block].strong.data(), digest.data(), c.strong_bytes) == 0;
}

}  // namespace

ZsyncWeakSum zsync_weak_sum(std::span<const std::uint8_t> block) {
  const Rolling r = weak_of(block.data(), block.size());
  return {r.a, r.b};
}

std::array<std::uint8_t, 16> zsync_strong_sum(std::span<const std::uint8_t> block) {
  std::array<std::uint8_t, 16> out{};
  // match_blocks loads the library before it sums; without it a sum matches nothing.
  auto lib = nettle_hashes();
  if (!lib) return out;
  md4_ctx ctx;
  (*lib)->md4_init(&ctx);
  (*lib)->md4_update(&ctx, block.size(), block.data());
  (*lib)->md4_digest(&ctx, out.size(), out.data());
  return out;
}

std::expected<std::vector<std::uint64_t>, std::string> match_blocks(const ZsyncControl& c,
                                                                    std::uint64_t old_size,
                                                                    const ByteReader& old) {
  if (auto lib = nettle_hashes(); !lib) return std::unexpected(lib.error());
  const std::size_t n = c.blocks.size();
  std::vector<std::uint64_t> found(n, kBlockMissing);
  if (n == 0 || old_size == 0) return found;
  const std::size_t bs = c.block_size;
  const unsigned shift = static_cast<unsigned>(std::countr_zero(c.block_size));
  const bool pairs = c.seq_matches > 1;
  const BlockTable table(c);
  SlidingWindow window(old, old_size, 2 * bs);
  std::size_t left = n;

  // The MD4 of the window at a position, kept for the one asked for next.
  std::optional<std::pair<std::uint64_t, std::array<std::uint8_t, 16>>> last_digest[2];
  auto strong_at = [&](std::uint64_t pos) -> const std::array<std::uint8_t, 16>& {
    for (auto& d : last_digest)
      if (d && d->first == pos) return d->second;
    std::swap(last_digest[0], last_digest[1]);
    last_digest[0] = {pos, zsync_strong_sum({window.at(pos), bs})};
    return last_digest[0]->second;
  };

  // Runs are checked this many blocks at a time at most, so little is hashed in vain.
  constexpr std::size_t kMaxRun = 256;
  std::vector<std::array<std::uint8_t, 16>> digests(kMaxRun);
  Md4Helper md4(n >= 2 * kMaxRun);

  std::uint64_t pos = 0;
  std::size_t expect = n;  // the block that follows the last match, looked for first
  bool fresh = true;       // the sums are to be computed anew at pos
  bool reuse_second = false;  // ... and the first of them is the second one now
  Rolling first, second;
  while (pos < old_size && left > 0) {
    auto room = window.reach(pos);
    if (!room) return std::unexpected(room.error());
    if (fresh) {
      // One block on from the last position, its second window is the first one here.
      first = pairs && reuse_second ? second : weak_of(window.at(pos), bs);
      if (pairs) second = weak_of(window.at(pos + bs), bs);
      fresh = false;
    }
    reuse_second = false;
    const std::uint64_t stop = std::min<std::uint64_t>(pos + *room, old_size);
    std::optional<std::uint64_t> jump;
    Expected e;
    if (expect < n && found[expect] == kBlockMissing) {
      e = {true, static_cast<std::uint16_t>(c.blocks[expect].a & c.a_mask()),
           static_cast<std::uint16_t>(c.blocks[expect].b & c.b_mask()), c.a_mask(), c.b_mask()};
    }
    while (pos < stop) {
      // Most windows match nothing: they are rolled past without a look at the table.
      const std::size_t len = static_cast<std::size_t>(stop - pos);
      const std::size_t passed = pairs ? scan<true>(window.at(pos), len, bs, shift, table, e, first, second)
                                       : scan<false>(window.at(pos), len, bs, shift, table, e, first, second);
      pos += passed;
      if (passed == len) break;
      // A run of matching blocks goes on where the last match ended: the blocks after
      // it whose weak sums hold, their MD4s taken on two threads, as far as they match.
      if (expect < n && found[expect] == kBlockMissing && weak_equal(c, expect, first)) {
        std::size_t run = 1;
        while (run < kMaxRun && expect + run < n && found[expect + run] == kBlockMissing &&
               pos + run * bs < stop && weak_equal(c, expect + run, weak_of(window.at(pos + run * bs), bs))) {
          ++run;
        }
        md4.digest(window.at(pos), run, bs, digests.data());
        std::size_t matched = 0;
        while (matched < run && strong_equal(c, expect + matched, digests[matched])) {
          found[expect + matched] = pos + matched * bs;
          ++matched;
        }
        if (matched > 0) {
          expect += matched;
          left -= matched;
          jump = pos + matched * bs;
          reuse_second = matched == 1;
          break;
        }
        last_digest[1] = last_digest[0];
        last_digest[0] = {pos, digests[0]};
      }
      const std::uint32_t key = table.key(first, second);
      if (table.maybe(key)) {
        std::size_t last = n;
        table.each(key, [&](std::uint32_t i) {
          if (found[i] != kBlockMissing || !weak_equal(c, i, first)) return;
          if (pairs && i + 1 < n && !weak_equal(c, i + 1, second)) return;
          if (!strong_equal(c, i, strong_at(pos))) return;
          if (pairs && i + 1 < n && !strong_equal(c, i + 1, strong_at(pos + bs))) return;
          found[i] = pos;
          --left;
          last = i;
          if (pairs && i + 1 < n && found[i + 1] == kBlockMissing) {
            found[i + 1] = pos + bs;
            --left;
            last = i + 1;
          }
        });
        if (last < n) {
          expect = last + 1;
          jump = found[last] + bs;
          break;
        }
      }
      const std::uint8_t* p = window.at(pos);
      roll(first, p[0], p[bs], shift);
      if (pairs) roll(second, p[bs], p[2 * bs], shift);
      ++pos;
    }
    if (jump) {
      pos = *jump;
      fresh = true;
    }
  }
  return found;
}

}  // namespace ew
