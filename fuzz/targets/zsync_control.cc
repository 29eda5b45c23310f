// A zsync control file through the reader and, when it reads, the block matcher
// against a fixed old program. Every block the matcher reports found must carry, in
// the old program at that offset, the sums the control file publishes for it; and
// the bound the fetch applies never lets a file through that the reader's own size
// rule refuses.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "update/zsync_control.h"
#include "update/zsync_match.h"

namespace {

// The program the seeds' control files were made from: 4096 bytes of a fixed LCG.
std::vector<std::uint8_t> old_program() {
  std::vector<std::uint8_t> out(4096);
  std::uint32_t x = 31;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> old = old_program();
  const std::span<const std::uint8_t> bytes(data, size);
  const std::size_t bound = ew::zsync_control_bound(bytes);
  auto control = ew::read_zsync_control(bytes);
  if (!control) {
    EW_FUZZ_CHECK(control.error().starts_with(ew::zsync_text::kLead), control.error());
    return 0;
  }
  EW_FUZZ_CHECK(size <= bound, std::to_string(size) + " > " + std::to_string(bound));
  // Block sizes up to 16 MiB read; matching one costs that much per window, so the
  // matcher runs on the small ones the seeds and their neighbours have.
  if (control->block_size > 4096 || control->blocks.size() > 4096) return 0;
  const ew::ByteReader reader = [](std::uint64_t offset, std::span<std::uint8_t> into)
      -> std::expected<std::size_t, std::string> {
    if (offset >= old.size()) return 0;
    const std::size_t n = std::min<std::size_t>(into.size(), old.size() - offset);
    std::memcpy(into.data(), old.data() + offset, n);
    return n;
  };
  auto found = ew::match_blocks(*control, old.size(), reader);
  EW_FUZZ_CHECK(found && found->size() == control->blocks.size(), "matcher failed or miscounted");
  const std::size_t bs = control->block_size;
  for (std::size_t i = 0; i < found->size(); ++i) {
    const std::uint64_t at = (*found)[i];
    if (at == ew::kBlockMissing) continue;
    EW_FUZZ_CHECK(at < old.size(), "found past the old program's end");
    std::vector<std::uint8_t> window(bs, 0);
    std::memcpy(window.data(), old.data() + at, std::min<std::size_t>(bs, old.size() - at));
    const auto weak = ew::zsync_weak_sum(window);
    const auto strong = ew::zsync_strong_sum(window);
    const ew::ZsyncBlockSum& want = control->blocks[i];
    EW_FUZZ_CHECK(((weak.a ^ want.a) & control->a_mask()) == 0 && ((weak.b ^ want.b) & control->b_mask()) == 0,
                  "weak sum of block " + std::to_string(i));
    EW_FUZZ_CHECK(std::memcmp(strong.data(), want.strong.data(), control->strong_bytes) == 0,
                  "strong sum of block " + std::to_string(i));
  }
  return 0;
}
