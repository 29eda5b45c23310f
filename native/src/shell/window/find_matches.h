#pragma once
// Where the find bar stands among the matches of its text, and what its count
// label reads. Pure; the engine's find controller reports counts and the bar's
// keys move the position.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ew {

inline constexpr std::string_view kFindPlaceholder = "Tìm trong trang";
inline constexpr std::string_view kFindNothingFound = "Không tìm thấy";
// Counting stops here: the label then reads "{i}/1000+".
inline constexpr std::uint32_t kFindMatchLimit = 1000;

class FindMatches {
 public:
  // A new text was searched: the engine's first match is the first one.
  void searched(std::optional<std::uint32_t> count);
  // The engine found the next or previous match (the find controller wraps).
  void stepped_forward();
  void stepped_back();
  // The text is empty or the bar closed: nothing to show.
  void cleared();

  // "" (no text searched), "Không tìm thấy", or "{i}/{n}".
  std::string label() const;
  std::uint32_t position() const { return position_; }

 private:
  bool searched_ = false;
  std::uint32_t count_ = 0;     // 0: nothing found; kFindMatchLimit + 1: more than the limit
  std::uint32_t position_ = 0;  // 1-based while count_ > 0
};

}  // namespace ew
