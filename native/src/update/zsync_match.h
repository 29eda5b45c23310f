#pragma once
// Finds, for each block of a new package, a place in the installed program that
// holds the same bytes: the weak rolling sum of every window of the program is
// looked up among the package's blocks, and only a hit costs an MD4.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "update/zsync_control.h"

namespace ew {

inline constexpr std::uint64_t kBlockMissing = std::numeric_limits<std::uint64_t>::max();

// Reads up to into.size() bytes at `offset`; fewer only at the end of the file.
using ByteReader =
    std::function<std::expected<std::size_t, std::string>(std::uint64_t offset, std::span<std::uint8_t> into)>;

// The published checksums of one block (zero-padded to the block size, as zsyncmake does).
struct ZsyncWeakSum {
  std::uint16_t a = 0, b = 0;
};
ZsyncWeakSum zsync_weak_sum(std::span<const std::uint8_t> block);
std::array<std::uint8_t, 16> zsync_strong_sum(std::span<const std::uint8_t> block);

// For each block of the package, the offset in the old file where its bytes are, or
// kBlockMissing. Bytes past the old file's end read as zeros, so its last partial
// block can stand for the package's. Reader errors pass through.
std::expected<std::vector<std::uint64_t>, std::string> match_blocks(const ZsyncControl& control,
                                                                    std::uint64_t old_size,
                                                                    const ByteReader& old);

}  // namespace ew
