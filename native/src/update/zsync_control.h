#pragma once
// The control file that zsyncmake publishes beside a package: a header of
// "Key: value" lines, an empty line, then one weak and one strong checksum per
// block of the package. It lets the client rebuild the package from blocks of the
// program it already has and fetch only the rest.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ew {

namespace zsync_text {
inline constexpr std::string_view kLead = "zsync control file: ";
inline constexpr std::string_view kHeaderUnended = "the header does not end";
inline constexpr std::string_view kBadLine = "a header line is not \"Key: value\"";
inline constexpr std::string_view kUnknownKey = "unknown header ";
inline constexpr std::string_view kCompressedTarget =
    "it describes the contents of a compressed package, not the package itself";
inline constexpr std::string_view kMissingKey = "no ";
inline constexpr std::string_view kBadValue = "bad value of ";
inline constexpr std::string_view kBlockSumsLength = "block checksums do not match the length";
inline constexpr std::string_view kTooLarge = "larger than its package warrants";
}  // namespace zsync_text

// Checksums of one block, as published: the weak rolling sum split in its two
// 16-bit halves and the leading bytes of the block's MD4.
struct ZsyncBlockSum {
  std::uint16_t a = 0;
  std::uint16_t b = 0;
  std::array<std::uint8_t, 16> strong{};
};

struct ZsyncControl {
  std::uint64_t length = 0;      // of the package
  std::uint32_t block_size = 0;  // a power of two
  // How many consecutive blocks must match before a match counts (1 or 2), and how
  // many bytes of each checksum are published (1..4 weak, 3..16 strong).
  unsigned seq_matches = 1;
  unsigned weak_bytes = 4;
  unsigned strong_bytes = 16;
  std::array<std::uint8_t, 20> sha1{};  // of the whole package
  std::vector<ZsyncBlockSum> blocks;    // ceil(length / block_size) of them

  // The bits of each weak half that are published; the rest never compare.
  std::uint16_t a_mask() const { return weak_bytes >= 4 ? 0xFFFF : weak_bytes == 3 ? 0x00FF : 0; }
  std::uint16_t b_mask() const { return weak_bytes >= 2 ? 0xFFFF : 0x00FF; }
};

// The most bytes a control file may have: 64 KiB while its header has not ended,
// then 1 MiB for every started 100 MiB of the package length it announces (the
// checksums of zsyncmake's usual choices take well under a quarter of that).
std::size_t zsync_control_bound(std::span<const std::uint8_t> received);

// Reads a whole control file. Errors start with zsync_text::kLead.
std::expected<ZsyncControl, std::string> read_zsync_control(std::span<const std::uint8_t> bytes);

}  // namespace ew
