#include "shell/window/find_matches.h"

#include <algorithm>

namespace ew {

void FindMatches::searched(std::optional<std::uint32_t> count) {
  searched_ = true;
  count_ = count ? std::min(*count, kFindMatchLimit + 1) : 0;
  position_ = count_ > 0 ? 1 : 0;
}

void FindMatches::stepped_forward() {
  if (count_ == 0) return;
  // Past the limit the position only climbs to it: the real count is unknown.
  const std::uint32_t last = std::min(count_, kFindMatchLimit);
  position_ = position_ >= last ? (count_ > kFindMatchLimit ? last : 1) : position_ + 1;
}

void FindMatches::stepped_back() {
  if (count_ == 0) return;
  const std::uint32_t last = std::min(count_, kFindMatchLimit);
  position_ = position_ <= 1 ? last : position_ - 1;
}

void FindMatches::cleared() {
  searched_ = false;
  count_ = 0;
  position_ = 0;
}

std::string FindMatches::label() const {
  if (!searched_) return {};
  if (count_ == 0) return std::string(kFindNothingFound);
  if (count_ > kFindMatchLimit) return std::to_string(position_) + "/" + std::to_string(kFindMatchLimit) + "+";
  return std::to_string(position_) + "/" + std::to_string(count_);
}

}  // namespace ew
