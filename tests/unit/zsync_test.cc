// Delta updates: the zsync control files that Debian's zsyncmake writes, the block
// matching against an old program, the ranges answers and the package rebuilt from
// both, and the progress of a run that falls back to the full download.
#include "update/zsync_control.h"
#include "update/zsync_delta.h"
#include "update/zsync_match.h"
#include "update/zsync_ranges.h"

#include <gtest/gtest.h>

#include <nettle/sha1.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "commands/desktop_update.h"
#include "../fixtures/update/scripted_server.h"

namespace ew {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The same seed gives the same bytes on every run, since the standard fixes the output of mt19937,
// so a failure can be repeated. Different seeds keep the inputs of the tests apart. The cast keeps
// the low byte of each 32-bit number.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The temporary stream is closed at the end of the statement, so the bytes are on file before a
// command such as zsyncmake opens it. An existing file of that name is replaced.
void write(const fs::path& p, const Bytes& data) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                           static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as empty, with no error of its own.
Bytes read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The reader holds a reference, so `data` has to outlive it. Near the end it returns a short count
// and leaves the rest of `into` as it was: with 10 bytes of data, a read of 4 at offset 8 returns
// 2. At or past the end it returns 0, which is no error.
ByteReader reader_of(const Bytes& data) {
  return [&data](std::uint64_t offset, std::span<std::uint8_t> into) -> std::expected<std::size_t, std::string> {
    if (offset >= data.size()) return 0;
    const std::size_t n = std::min<std::size_t>(into.size(), data.size() - offset);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, into.begin());
    return n;
  };
}

std::array<std::uint8_t, 20> sha1_of(const Bytes& data) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, data.size(), data.data());
  std::array<std::uint8_t, 20> out{};
  sha1_digest(&ctx, out.size(), out.data());
  return out;
}

// Runs Debian's zsyncmake on `data` in a scratch folder; the control file's bytes.
class Zsyncmake : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so no test sees files another one left
  // in its folder.
  void SetUp() override { dir_ = testing_support::make_temp_dir("ew-zsync"); }
  void TearDown() override { fs::remove_all(dir_); }

  // `name` is both the file described and the URL written into the control file. `options` goes
  // into the command unquoted so that "-b 4096" splits into two arguments. Repeated calls within a
  // test reuse out.zsync, which is why the bytes are read back and returned at once.
  Bytes make(const Bytes& data, const std::string& name = "package.AppImage", const std::string& options = "") {
    write(dir_ / name, data);
    const std::string cmd = "cd '" + dir_.string() + "' && zsyncmake " + options + " -u '" + name + "' -o out.zsync '" +
                            name + "' >/dev/null 2>&1";
    // A fatal assertion would need a function returning void; this one records the failure and
    // goes on to the read.
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "zsyncmake failed (is the zsync package installed?)";
    return read(dir_ / "out.zsync");
  }

  fs::path dir_;
};

// ---- the control file ----

TEST_F(Zsyncmake, ReadsWhatZsyncmakeWritesWithTheSumsOfEveryBlock) {
  struct Case {
    const char* what;
    Bytes data;
    std::string options;
    std::uint32_t block_size;
  };
  // The lengths are picked around the block edges: 10,000 bytes make four full blocks of 2048 and
  // a last one of 1808, one byte makes a block that is nearly all padding, and an empty file makes
  // no block at all.
  const Case cases[] = {
      {"small, last block partial", random_bytes(10'000, 1), "", 2048},
      {"a few hundred blocks", random_bytes(300'001, 2), "", 2048},
      {"chosen block size", random_bytes(50'000, 3), "-b 4096", 4096},
      {"one byte", Bytes{0x42}, "", 2048},
      {"empty", Bytes{}, "", 2048},
      {"zeros", Bytes(9000, 0), "", 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes control = make(c.data, "package.AppImage", c.options);
    auto read = read_zsync_control(control);
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // result that holds a value. The other checks that print error() rely on this too.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->length, c.data.size());
    EXPECT_EQ(read->block_size, c.block_size);
    EXPECT_EQ(read->sha1, sha1_of(c.data));
    // Division rounded up: 10,000 + 2047 over 2048 gives 5, and 0 + 2047 over 2048 gives 0. The
    // check is fatal because the loop below indexes the data by block number.
    ASSERT_EQ(read->blocks.size(), (c.data.size() + c.block_size - 1) / c.block_size);
    // Our sums of each zero-padded block agree with zsyncmake's, in the bytes it publishes.
    for (std::size_t i = 0; i < read->blocks.size(); ++i) {
      Bytes block(c.block_size, 0);
      const std::size_t from = i * c.block_size;
      // Only the bytes that exist are copied; the rest of the block stays zero, as the sums of a
      // short last block are taken over the full block size.
      std::copy_n(c.data.begin() + from, std::min<std::size_t>(c.block_size, c.data.size() - from), block.begin());
      const ZsyncWeakSum weak = zsync_weak_sum(block);
      const auto strong = zsync_strong_sum(block);
      const ZsyncBlockSum& got = read->blocks[i];
      // The control file may publish only part of each weak sum, so ours is masked to the same
      // bits before comparing. The strong sum is likewise compared over its first strong_bytes
      // bytes only.
      ASSERT_EQ(got.a, weak.a & read->a_mask()) << "block " << i;
      ASSERT_EQ(got.b, weak.b & read->b_mask()) << "block " << i;
      ASSERT_TRUE(std::equal(strong.begin(), strong.begin() + read->strong_bytes, got.strong.begin())) << i;
    }
  }
}

TEST_F(Zsyncmake, RefusesDamagedAndForeignControlFiles) {
  const Bytes good = make(random_bytes(20'000, 4));
  const std::string text(good.begin(), good.end());
  // A blank line ends the header, so this is the offset of the first checksum byte.
  const std::size_t body = text.find("\n\n") + 2;
  // Returns a whole header line with its line break, so that replacing it with nothing removes the
  // line without leaving a blank one, which would end the header early.
  auto line = [&](const std::string& key) {
    const std::size_t at = text.find(key + ": ");
    return text.substr(at, text.find('\n', at) + 1 - at);
  };
  // Changes the first occurrence only and works on a copy, so each case starts from the good file.
  // If zsyncmake wrote the header differently, the check on `at` would show that the damage was
  // not applied.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = text;
    const std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text_bytes(s.replace(at, from.size(), to));
  };
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  // Each case damages one thing in a valid file, so the error can be put down to that change.
  // Doubling the Length, for example, calls for 20 blocks of 2048 while the body still holds the
  // checksums of 10.
  const Case cases[] = {
      {"cut inside the header", Bytes(good.begin(), good.begin() + 40), "the header does not end"},
      {"one checksum byte short", Bytes(good.begin(), good.end() - 1), "block checksums do not match the length"},
      {"one byte too many", [&] { Bytes b = good; b.push_back(0); return b; }(),
       "block checksums do not match the length"},
      {"no checksums at all", Bytes(good.begin(), good.begin() + body), "block checksums do not match the length"},
      {"Length that lies", replaced("Length: 20000", "Length: 40000"), "block checksums do not match the length"},
      {"unknown header", replaced("URL: ", "X-Future: 1\nURL: "), "unknown header X-Future"},
      {"block size not a power of two", replaced("Blocksize: 2048", "Blocksize: 3000"), "bad value of Blocksize"},
      {"no SHA-1", replaced(line("SHA-1"), ""), "no SHA-1"},
      {"no Length", replaced(line("Length"), ""), "no Length"},
      {"SHA-1 not hex", replaced("SHA-1: ", "SHA-1: zz"), "bad value of SHA-1"},
      {"three matches in a row", replaced("Hash-Lengths: 2,", "Hash-Lengths: 3,"), "bad value of Hash-Lengths"},
      {"Hash-Lengths with a tail", replaced("Hash-Lengths: 2,2,3", "Hash-Lengths: 2,2,3,4"),
       "bad value of Hash-Lengths"},
      {"Length not a number", replaced("Length: 20000", "Length: 2e4"), "bad value of Length"},
      {"a line without a colon", replaced("URL: ", "URL\nURL: "), "a header line is not \"Key: value\""},
      {"newer format required", replaced("Filename:", "Min-Version: 0.7.0\nFilename:"), "bad value of Min-Version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_zsync_control(c.bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), std::string(zsync_text::kLead) + c.error);
  }
  // A key that the file declares safe to pass over is passed over.
  auto safe = read_zsync_control(replaced("URL: ", "Safe: X-Future\nX-Future: 1\nURL: "));
  // The same X-Future line is refused in the table above; the Safe line ahead of it makes the
  // difference.
  EXPECT_TRUE(safe) << safe.error();
}

TEST_F(Zsyncmake, RefusesAControlFileOfTheContentsOfAGzipPackage) {
  // Without -Z zsyncmake describes what is inside the gzip stream; the signed
  // package is the stream itself, so only a -Z control file can rebuild it.
  const Bytes data = random_bytes(30'000, 5);
  write(dir_ / "app", data);
  // With -n gzip leaves the file name and time out of its header, so the stream does not change
  // from run to run; -k keeps the input file.
  ASSERT_EQ(std::system(("gzip -n -k -f '" + (dir_ / "app").string() + "'").c_str()), 0);
  const Bytes gz = read(dir_ / "app.gz");
  auto inside = read_zsync_control(make(gz, "package.tar.gz"));
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error(), std::string(zsync_text::kLead) + std::string(zsync_text::kCompressedTarget));
  auto as_is = read_zsync_control(make(gz, "package.tar.gz", "-Z"));
  ASSERT_TRUE(as_is) << as_is.error();
  EXPECT_EQ(as_is->sha1, sha1_of(gz));
}

// The answers checked here fit one hundredth of the length, rounded up to a whole MiB: 250 MiB
// would give 2.5 and yields 3. A length of 1000 bytes still gets 1 MiB. While the header is
// unfinished, or its length does not fit 64 bits, the bound is 64 KiB.
TEST(ZsyncControlBound, GrowsWithTheAnnouncedLengthOnly) {
  auto header = [](std::string length) { return text_bytes("zsync: 0.6.2\nLength: " + length + "\n\n"); };
  EXPECT_EQ(zsync_control_bound(text_bytes("zsync: 0.6.2\nLength: 999999999")), 64u * 1024);  // not ended
  EXPECT_EQ(zsync_control_bound(header("1000")), 1u << 20);
  EXPECT_EQ(zsync_control_bound(header(std::to_string(100ull << 20))), 1u << 20);
  EXPECT_EQ(zsync_control_bound(header(std::to_string((250ull << 20)))), 3u << 20);
  EXPECT_EQ(zsync_control_bound(header("99999999999999999999")), 64u * 1024);  // unreadable
  // Past 6.4 GiB it stops growing: memory stays bounded whatever a server announces.
  EXPECT_EQ(zsync_control_bound(header(std::to_string(1ull << 50))), 64u << 20);
}

// ---- block matching ----

// Changes to an old program that the matcher must see through.
struct Edit {
  const char* what;
  // Gets the old program and returns the new one as a separate copy, so the old bytes stay as they
  // are for the next edit.
  std::function<Bytes(const Bytes&)> make_new;
  // SIZE_MAX is not "no limit": the test then demands that every block is missing.
  std::size_t max_missing;  // blocks of the new file not found in the old
  // The lower bound catches a matcher that claims to have found a block whose bytes did change.
  std::size_t min_missing;
};

// The block size is captured by value because the functions are called after this one has
// returned.
std::vector<Edit> edits(std::size_t bs) {
  return {
      {"identical", [](const Bytes& old) { return old; }, 0, 0},
      {"one block changed",
       [bs](const Bytes& old) {
         // Flipping all bits of one byte changes it whatever its value was, and offset 17 keeps
         // the change inside block 5.
         Bytes n = old;
         n[5 * bs + 17] ^= 0xFF;
         return n;
       },
       1, 1},
      {"bytes inserted",
       [bs](const Bytes& old) {
         // The 100 new bytes land at offsets 5 to 104 of block 7, and everything behind them moves
         // by 100, so later blocks can be found only at offsets that are no multiple of the block
         // size.
         Bytes n = old;
         const Bytes extra = random_bytes(100, 9);
         n.insert(n.begin() + static_cast<std::ptrdiff_t>(7 * bs + 5), extra.begin(), extra.end());
         return n;
       },
       // The block holding the insertion, and its neighbour when it straddles two.
       2, 1},
      // Every block moved by one: only the first is new.
      {"one byte inserted at the front",
       [](const Bytes& old) {
         // From block 1 on, a new block i starts at old offset i * bs - 1. Block 0 alone holds a
         // byte the old program never had there.
         Bytes n = old;
         n.insert(n.begin(), 0x5A);
         return n;
       },
       1, 1},
      // Every block, the short last one too (zeros follow the old file's end).
      {"bytes removed at the front",
       [](const Bytes& old) { return Bytes(old.begin() + 1000, old.end()); }, 0, 0},
      {"all new", [](const Bytes& old) { return random_bytes(old.size(), 77); }, SIZE_MAX, 0},
  };
}

// The matcher's answers hold whatever control file it was given: each block it found
// has the new file's bytes at that offset of the old one.
void expect_found_blocks_hold(const ZsyncControl& c, const Bytes& old, const Bytes& fresh,
                              const std::vector<std::uint64_t>& found) {
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i] == kBlockMissing) continue;
    const std::size_t from = i * c.block_size;
    // The last block is compared only as far as the new file goes; its padding is not part of the
    // package.
    const std::size_t len = std::min<std::size_t>(c.block_size, fresh.size() - from);
    for (std::size_t k = 0; k < len; ++k) {
      const std::uint64_t at = found[i] + k;
      // A block may be found at an offset where it runs past the end of the old file. The bytes
      // there count as zeros, matching the padding of a short last block.
      const std::uint8_t have = at < old.size() ? old[at] : 0;
      ASSERT_EQ(have, fresh[from + k]) << "block " << i << " byte " << k;
    }
  }
}

// A control file with one weak and one strong sum per block and no pairing, the
// other way zsync files can be written.
ZsyncControl single_match_control(const Bytes& data, std::uint32_t bs) {
  // With seq_matches at 1 a block counts as found on its own, without its neighbour matching too.
  // The weak sums are stored whole, in 4 bytes, so they are not masked here.
  ZsyncControl c;
  c.length = data.size();
  c.block_size = bs;
  c.seq_matches = 1;
  c.weak_bytes = 4;
  c.strong_bytes = 8;
  c.sha1 = sha1_of(data);
  // An empty input runs no round and leaves no blocks. A short last block is padded with zeros as
  // in the files zsyncmake writes.
  for (std::size_t from = 0; from < data.size(); from += bs) {
    Bytes block(bs, 0);
    std::copy_n(data.begin() + from, std::min<std::size_t>(bs, data.size() - from), block.begin());
    const ZsyncWeakSum w = zsync_weak_sum(block);
    c.blocks.push_back({w.a, w.b, zsync_strong_sum(block)});
  }
  return c;
}

TEST_F(Zsyncmake, FindsTheBlocksAnOldProgramShares) {
  // The old program has 82,220 bytes: 40 full blocks and 300 bytes. Dropping 1000 at the front
  // leaves 39 full blocks and 1348 bytes, so the last new block matches only if 700 zeros are
  // taken to follow the old file's end.
  const Bytes old = random_bytes(40 * 2048 + 300, 10);
  for (const Edit& e : edits(2048)) {
    const Bytes fresh = e.make_new(old);
    auto made = read_zsync_control(make(fresh));
    ASSERT_TRUE(made) << made.error();
    // Each edit runs against both kinds of control file, because the two take different rules for
    // when a block counts as found. The pair holds a copy of *made, so `made` has to be checked
    // before this line.
    for (const auto& [kind, control] : {std::pair{"zsyncmake, blocks in pairs", *made},
                                        std::pair{"one block at a time", single_match_control(fresh, 2048)}}) {
      SCOPED_TRACE(std::string(e.what) + ", " + kind);
      auto found = match_blocks(control, old.size(), reader_of(old));
      ASSERT_TRUE(found) << found.error();
      ASSERT_EQ(found->size(), control.blocks.size());
      const auto missing = static_cast<std::size_t>(std::ranges::count(*found, kBlockMissing));
      EXPECT_GE(missing, e.min_missing);
      if (e.max_missing != SIZE_MAX) EXPECT_LE(missing, e.max_missing);
      else EXPECT_EQ(missing, found->size());
      expect_found_blocks_hold(control, old, fresh, *found);
    }
  }
}

// Long runs of blocks that go on from a match, over many reads of the old program:
// a program this large has its runs hashed on two threads.
TEST_F(Zsyncmake, FollowsLongRunsAcrossTheReadsOfALargeProgram) {
  constexpr std::size_t bs = 2048;
  // With the byte inserted below the new file has 1501 blocks, the last of 78 bytes. Block 1500
  // has to be found although the block before it, 1499, is changed.
  const Bytes old = random_bytes(1500 * bs + 77, 12);
  Bytes fresh = old;
  fresh.insert(fresh.begin(), 0x5A);  // every block moved by one
  // The list has to stay in ascending order, since it is compared with indices gathered from front
  // to back. It covers the first block, two neighbours (511 and 512) and the last full block.
  const std::vector<std::size_t> changed = {0, 300, 511, 512, 900, 1499};
  // Offset 10 lies behind the inserted byte, so in block 0 the flip adds to that change and does
  // not undo it.
  for (std::size_t b : changed) fresh[b * bs + 10] ^= 0xFF;
  auto made = read_zsync_control(make(fresh));
  ASSERT_TRUE(made) << made.error();
  // The changed offsets were worked out with this block size; had zsyncmake chosen another, the
  // expected block numbers would be wrong.
  ASSERT_EQ(made->block_size, bs);
  for (const auto& [kind, control] : {std::pair{"zsyncmake, blocks in pairs", *made},
                                      std::pair{"one block at a time", single_match_control(fresh, bs)}}) {
    SCOPED_TRACE(kind);
    auto found = match_blocks(control, old.size(), reader_of(old));
    ASSERT_TRUE(found) << found.error();
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < found->size(); ++i)
      if ((*found)[i] == kBlockMissing) missing.push_back(i);
    EXPECT_EQ(missing, changed);
    expect_found_blocks_hold(control, old, fresh, *found);
  }
}

TEST(ZsyncMatch, AReaderErrorEndsTheMatch) {
  const Bytes data = random_bytes(10'000, 11);
  const ZsyncControl c = single_match_control(data, 2048);
  // Fails on the first read, whatever the offset. The matcher has to hand the reader's text on
  // unchanged, with nothing put in front.
  const ByteReader broken = [](std::uint64_t, std::span<std::uint8_t>) -> std::expected<std::size_t, std::string> {
    return std::unexpected(std::string("Input/output error"));
  };
  auto found = match_blocks(c, data.size(), broken);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Input/output error");
}

// ---- ranges answers and the rebuilt package ----

TEST(ZsyncRanges, PlansTheMissingBlocksAsJoinedRanges) {
  ZsyncControl c;
  c.block_size = 1024;
  // The sixth block holds only 10 bytes, so its range has to stop at 5130 and not at the block's
  // full end, 6144.
  c.length = 5 * 1024 + 10;
  c.blocks.resize(6);
  const std::uint64_t m = kBlockMissing;
  // Block 2 is found at old offset 0, which is a valid place and must not be taken for a missing
  // block. Blocks 0 and 1 are neighbours and join into one range.
  const auto ranges = missing_ranges(c, {m, m, 0, m, 4096, m});
  ASSERT_EQ(ranges.size(), 3u);
  // A ByteRange ends before its `end`, while the text names the last byte: 0 to 2048 is written
  // 0-2047.
  EXPECT_EQ(range_list(ranges), "0-2047,3072-4095,5120-5129");
  EXPECT_EQ(total_bytes(ranges), 2048u + 1024u + 10u);
}

TEST(ZsyncRanges, JoinsOnlyNeighboursCloserThanTheGapAllowed) {
  // The gaps between these ranges are 2, 80, 1 and 380 bytes. A gap is closed only when it is
  // smaller than the number given, so 380 leaves the last range apart and 381 joins it.
  const std::vector<ByteRange> ranges = {{0, 10}, {12, 20}, {100, 110}, {111, 120}, {500, 501}};
  // largest gap still joined + 1 -> the ranges asked for
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0-9,12-19,100-109,111-119,500-500"},
      {1, "0-9,12-19,100-109,111-119,500-500"},
      {2, "0-9,12-19,100-119,500-500"},  // the 1-byte gap
      {3, "0-19,100-119,500-500"},
      {380, "0-119,500-500"},
      {381, "0-500"},
  };
  for (const auto& [gap, want] : cases) {
    EXPECT_EQ(range_list(join_close_ranges(ranges, gap)), want) << gap;
  }
}

TEST(ZsyncRanges, TheRestOfThePlanStartsWhereTheAnswersStopped) {
  const std::vector<ByteRange> ranges = {{0, 10}, {12, 20}, {100, 110}};
  // Offset 10 is the end of the first range, which drops out without leaving an empty one. Offset
  // 15 falls inside the second and cuts it, and 110 leaves nothing to ask for.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0-9,12-19,100-109"}, {10, "12-19,100-109"}, {15, "15-19,100-109"}, {20, "100-109"}, {110, ""},
  };
  for (const auto& [offset, want] : cases) {
    EXPECT_EQ(range_list(ranges_from(ranges, offset)), want) << offset;
  }
}

TEST(ZsyncRanges, ReadsContentRangeAndBoundary) {
  EXPECT_EQ(parse_content_range("bytes 0-99/1234")->last, 99u);
  EXPECT_EQ(parse_content_range("bytes 10-10/*")->complete, std::nullopt);
  // The refused forms include a last byte before the first, and a last byte equal to the total:
  // byte 10 does not exist in a package of 10 bytes.
  for (const char* bad : {"bytes 5-4/10", "bytes 0-10/10", "items 0-1/2", "bytes 0-/10", "bytes */10", ""}) {
    EXPECT_FALSE(parse_content_range(bad)) << bad;
  }
  // The media type is matched without regard to case, the space after the semicolon is optional,
  // and quotes around the boundary are taken off.
  EXPECT_EQ(byteranges_boundary("multipart/byteranges; boundary=3d6b6a416f9b5"), "3d6b6a416f9b5");
  EXPECT_EQ(byteranges_boundary("Multipart/Byteranges;boundary=\"a b\""), "a b");
  EXPECT_FALSE(byteranges_boundary("application/octet-stream"));
  EXPECT_FALSE(byteranges_boundary("multipart/byteranges"));
}

// Builds an answer with the boundary XyZ. Content-Range names the last byte, so "abc" at 0 gives
// 0-2. A part must not be empty: size() - 1 would wrap.
std::string multipart(const std::vector<std::pair<std::uint64_t, std::string>>& parts, std::uint64_t length) {
  std::string out = "preamble to pass over\r\n";
  for (const auto& [at, data] : parts) {
    out += "--XyZ\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " + std::to_string(at) + "-" +
           std::to_string(at + data.size() - 1) + "/" + std::to_string(length) + "\r\n\r\n" + data + "\r\n";
  }
  return out + "--XyZ--\r\n";
}

TEST(ZsyncRanges, ReadsAMultipartAnswerFedInPiecesOfAnySize) {
  // The third part's data looks just like a delimiter, so the reader has to go by the length in
  // Content-Range and not by searching for the boundary.
  const std::string body = multipart({{0, "first part"}, {100, std::string(3000, 'x')}, {5000, "\r\n--XyZ\r\n"}}, 6000);
  // Pieces of one byte split every header, line break and delimiter; the largest piece hands over
  // the whole body in one call.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, body.size()}) {
    SCOPED_TRACE(piece);
    std::map<std::uint64_t, std::string> got;
    std::uint64_t last_end = 0;
    // The parts in this body never touch, so data that starts where the last piece ended belongs
    // to the same part. The test for an empty map is needed because last_end starts at 0 and so
    // does the first part; without it rbegin() would be used on an empty map.
    ByterangesReader reader("XyZ", 6000, [&](std::uint64_t at, std::span<const std::uint8_t> data) {
      // Pieces of one part come in order; join them by where they start.
      if (at == last_end && !got.empty()) got.rbegin()->second.append(data.begin(), data.end());
      else got[at].assign(data.begin(), data.end());
      last_end = at + data.size();
      return std::expected<void, std::string>{};
    });
    for (std::size_t i = 0; i < body.size(); i += piece) {
      auto fed = reader.feed(std::span(reinterpret_cast<const std::uint8_t*>(body.data()) + i,
                                       std::min(piece, body.size() - i)));
      ASSERT_TRUE(fed) << fed.error();
    }
    EXPECT_TRUE(reader.finish());
    const std::map<std::uint64_t, std::string> want = {{0, "first part"}, {100, std::string(3000, 'x')},
                                                       {5000, "\r\n--XyZ\r\n"}};
    EXPECT_EQ(got, want);
  }
}

TEST(ZsyncRanges, RefusesMalformedMultipartAnswers) {
  const auto nothing = [](std::uint64_t, std::span<const std::uint8_t>) { return std::expected<void, std::string>{}; };
  struct Case {
    const char* what;
    std::string body;
    std::string_view error;
  };
  const std::string good = multipart({{0, "abc"}}, 10);
  // The damaged bodies are cut or changed at fixed distances from "abc": + 2 stops one byte short
  // of the three announced, and + 5 skips the data and its line break, so that the 7 characters
  // replaced are the closing delimiter.
  const Case cases[] = {
      {"no Content-Range", "--XyZ\r\nContent-Type: x\r\n\r\nabc\r\n--XyZ--\r\n", zsync_range_text::kBadPart},
      {"another package length", multipart({{0, "abc"}}, 11), zsync_range_text::kWrongLength},
      {"a part past the end, its total unknown",
       "--XyZ\r\nContent-Range: bytes 8-10/*\r\n\r\nabc\r\n--XyZ--\r\n", zsync_range_text::kWrongLength},
      {"ends inside a part", good.substr(0, good.find("abc") + 2), zsync_range_text::kUnended},
      {"no closing delimiter", good.substr(0, good.rfind("--XyZ--")), zsync_range_text::kUnended},
      {"junk instead of a delimiter", multipart({{0, "abc"}}, 10).replace(good.find("abc") + 5, 7, "garbage"),
       zsync_range_text::kBadPart},
      {"an endless header line", "--XyZ\r\nContent-Range: " + std::string(20'000, '1'), zsync_range_text::kBadPart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByterangesReader reader("XyZ", 10, nothing);
    auto fed = reader.feed(std::span(reinterpret_cast<const std::uint8_t*>(c.body.data()), c.body.size()));
    // Some faults show while feeding and others only once the input is over. finish() runs only if
    // feeding went well, so the first error is the one compared.
    auto done = fed ? reader.finish() : fed;
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
  }
}

TEST(ZsyncAssemble, RebuildsThePackageFromOldBlocksAndFetchedRanges) {
  const std::uint32_t bs = 1024;
  const Bytes old = random_bytes(20 * bs, 20);
  Bytes fresh = old;
  // The 500 bytes fall inside block 3. The blocks behind it hold old bytes shifted by 500, apart
  // from block 12, which the next line changes as a whole.
  fresh.insert(fresh.begin() + 3 * bs + 1, 500, 0xAB);  // shifts everything after it
  for (std::size_t i = 12 * bs; i < 13 * bs; ++i) fresh[i] ^= 0x5A;
  // The new file ends at 20,970 bytes, 490 into block 20. That block is padded with zeros where
  // the old program still has its last 10 bytes, so it has to be fetched as well.
  fresh.resize(fresh.size() - 10);
  const ZsyncControl c = single_match_control(fresh, bs);
  auto found = match_blocks(c, old.size(), reader_of(old));
  ASSERT_TRUE(found);
  const auto missing = missing_ranges(c, *found);
  ASSERT_FALSE(missing.empty());

  // Feeds the given pieces in order, as a download would, and returns the package or the first
  // error from take() or finish(). Pieces are start and end offsets in the new file, the end not
  // included, cut from `fresh` in place of fetched bytes.
  auto rebuild = [&](const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pieces) {
    Bytes out;
    const ByteReader from_old = reader_of(old);
    DeltaAssembler a(c, *found, from_old, [&](std::span<const std::uint8_t> b) {
      out.insert(out.end(), b.begin(), b.end());
      return std::expected<void, std::string>{};
    });
    for (const auto& [start, end] : pieces) {
      auto r = a.take(start, std::span(fresh).subspan(start, end - start));
      if (!r) return std::expected<Bytes, std::string>(std::unexpected(r.error()));
    }
    if (auto r = a.finish(); !r) return std::expected<Bytes, std::string>(std::unexpected(r.error()));
    return std::expected<Bytes, std::string>(out);
  };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> exact;
  // One piece for each missing range: 3072 to 4096, 12,288 to 13,312 and 20,480 to 20,970. The
  // blocks between them have to come from the old program.
  for (const ByteRange& r : missing) exact.emplace_back(r.start, r.end);
  auto rebuilt = rebuild(exact);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(*rebuilt, fresh);

  // A server may join the ranges into one that covers bytes the old program has too.
  auto joined = rebuild({{missing.front().start, missing.back().end}});
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(*joined, fresh);

  // A range left out cannot be made up from the old program.
  ASSERT_GT(exact.size(), 1u);
  auto gap = rebuild({exact.begin() + 1, exact.end()});
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error(), zsync_range_text::kOutOfOrder);
  // With the last range left out every piece taken is in order, and the hole shows only when the
  // end of the package has to be filled.
  auto short_of_the_end = rebuild({exact.begin(), exact.end() - 1});
  ASSERT_FALSE(short_of_the_end);
  EXPECT_EQ(short_of_the_end.error(), zsync_range_text::kBlockNotFound);

  // Bytes past the length the control file gives: another package.
  const ByteReader from_old = reader_of(old);
  DeltaAssembler a(c, *found, from_old, [](std::span<const std::uint8_t>) { return std::expected<void, std::string>{}; });
  const Bytes ten(10, 0);
  // The 10 bytes reach 5 past the end. Block 3 has not been supplied either, yet the length error
  // is the one expected, so that check comes ahead of the one on order.
  auto past_end = a.take(fresh.size() - 5, ten);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error(), zsync_range_text::kWrongLength);
}

TEST(DeltaRoad, IsTakenOnlyForAProgramFileWithAControlFile) {
  // A Debian or RPM package goes whole to its package tool; anything else replaces the program.
  const std::pair<std::optional<PackageKind>, bool> kinds[] = {
      {PackageKind::AppImage, true}, {PackageKind::Pacman, true}, {std::nullopt, true},
      {PackageKind::Deb, false},     {PackageKind::Rpm, false},
  };
  for (const auto& [kind, takes] : kinds) {
    UpdateOffer offer;
    offer.settings.package_kind = kind;
    // Without a control file address the answer is no for every kind, so the second check shows
    // the effect of the address together with the kind.
    EXPECT_FALSE(delta_applies(offer));
    offer.zsync_url = "https://dl.example/p.zsync";
    EXPECT_EQ(delta_applies(offer), takes);
  }
}

// ---- progress of a run that may fall back ----

TEST(DeltaProgress, PercentagesNeverGoBackWhenTheFullDownloadFollows) {
  struct Case {
    const char* what;
    std::uint64_t delta_total, delta_done;  // the delta fetched this much of its total, then failed
    std::optional<std::uint64_t> full_total;
    std::uint64_t full_size;
    bool full_seen;  // the full download sends events of its own
  };
  // The amounts fetched are multiples of the step sizes used below, 10,000 and 50,000, so the
  // loops hand over exactly the bytes named and the final sum can be compared for equality.
  const Case cases[] = {
      {"no delta bytes: today's road", 0, 0, 1'000'000, 1'000'000, true},
      {"delta failed at the start", 200'000, 10'000, 1'000'000, 1'000'000, true},
      {"delta failed half way", 200'000, 100'000, 1'000'000, 1'000'000, true},
      {"delta fetched everything, checksum wrong", 200'000, 200'000, 1'000'000, 1'000'000, false},
      {"server sent more than asked", 200'000, 260'000, 1'000'000, 1'000'000, false},
      {"full download without a size", 200'000, 100'000, std::nullopt, 1'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DownloadProgress desktop;
    std::vector<std::uint32_t> sent;
    // count_chunk returns a payload only when there is an event to send, so `sent` can be much
    // shorter than the list of chunks.
    DeltaProgress progress([&](std::size_t n, std::optional<std::uint64_t> total) {
      if (auto payload = count_chunk(desktop, n, total)) sent.push_back((*payload)["percent"].get<std::uint32_t>());
    });
    for (std::uint64_t done = 0; done < c.delta_done; done += 10'000) progress.delta(10'000, c.delta_total);
    const std::size_t delta_events = sent.size();
    for (std::uint64_t done = 0; done < c.full_size; done += 50'000) progress.full(50'000, c.full_total);
    EXPECT_TRUE(std::ranges::is_sorted(sent)) << testing::PrintToString(sent);
    if (c.full_total) {
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back(), 94u);
    }
    // When the delta has fetched its whole total, the full download sends nothing and the last
    // percentage is still 94, so the delta alone had brought it there.
    EXPECT_EQ(sent.size() > delta_events, c.full_seen);
    // The bytes shown are all the bytes this run fetched.
    EXPECT_EQ(desktop.downloaded, c.full_total ? c.delta_done + c.full_size : c.delta_done);
  }
}

}  // namespace
}  // namespace ew
