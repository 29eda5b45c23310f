#include "update/semver.h"

#include <algorithm>
#include <limits>

namespace ew {
namespace {

namespace msg {
constexpr std::string_view kEmpty = "empty string, expected a semver version";
constexpr std::string_view kExpectedNumber = "expected a decimal number for the ";
constexpr std::string_view kLeadingZero = "invalid leading zero in the ";
constexpr std::string_view kOverflow = "value out of range in the ";
constexpr std::string_view kExpectedDot = "expected '.' after the ";
constexpr std::string_view kEmptyIdentifier = "empty identifier segment in the ";
constexpr std::string_view kBadCharacter = "unexpected character ";
constexpr std::string_view kLeadingZeroPre = "invalid leading zero in the pre-release identifier ";
}  // namespace msg

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_numeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), is_digit);
}

std::string describe_char(char c, std::size_t pos) {
  auto u = static_cast<unsigned char>(c);
  std::string shown;
  if (u >= 0x21 && u < 0x7F) {
    shown = std::string("'") + c + "'";
  } else {
    static constexpr char kHex[] = "0123456789ABCDEF";
    shown = std::string("byte 0x") + kHex[u >> 4] + kHex[u & 0xF];
  }
  return std::string(msg::kBadCharacter) + shown + " at position " + std::to_string(pos);
}

struct Cursor {
  std::string_view text;
  std::size_t pos = 0;
  bool at_end() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }
};

std::expected<std::uint64_t, std::string> read_number(Cursor& cur, std::string_view part) {
  std::size_t start = cur.pos;
  while (!cur.at_end() && is_digit(cur.peek())) ++cur.pos;
  std::string_view digits = cur.text.substr(start, cur.pos - start);
  if (digits.empty()) {
    if (cur.at_end()) return std::unexpected(std::string(msg::kExpectedNumber) + std::string(part));
    return std::unexpected(describe_char(cur.peek(), cur.pos) + " while parsing the " +
                           std::string(part));
  }
  if (digits.size() > 1 && digits[0] == '0') {
    return std::unexpected(std::string(msg::kLeadingZero) + std::string(part));
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return std::unexpected(std::string(msg::kOverflow) + std::string(part));
    }
    value = value * 10 + d;
  }
  return value;
}

// Reads dot-separated identifiers up to `stop` (or the end).
std::expected<std::vector<std::string>, std::string> read_identifiers(Cursor& cur, char stop,
                                                                      bool pre_release) {
  std::string_view part = pre_release ? "pre-release part" : "build part";
  std::vector<std::string> ids;
  while (true) {
    std::size_t start = cur.pos;
    while (!cur.at_end() && is_identifier_char(cur.peek())) ++cur.pos;
    std::string_view id = cur.text.substr(start, cur.pos - start);
    if (id.empty()) {
      if (!cur.at_end() && cur.peek() != '.' && cur.peek() != stop) {
        return std::unexpected(describe_char(cur.peek(), cur.pos) + " in the " + std::string(part));
      }
      return std::unexpected(std::string(msg::kEmptyIdentifier) + std::string(part));
    }
    if (pre_release && is_numeric(id) && id.size() > 1 && id[0] == '0') {
      return std::unexpected(std::string(msg::kLeadingZeroPre) + "'" + std::string(id) + "'");
    }
    ids.emplace_back(id);
    if (cur.at_end() || cur.peek() == stop) return ids;
    if (cur.peek() != '.') {
      return std::unexpected(describe_char(cur.peek(), cur.pos) + " in the " + std::string(part));
    }
    ++cur.pos;
  }
}

// Numeric identifiers are compared by value (of any length), below alphanumeric ones;
// ties between equal values written differently ("01" / "1") fall back to the text so
// that the ordering stays consistent with same_version.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool na = is_numeric(a), nb = is_numeric(b);
  if (na && nb) {
    auto strip = [](std::string_view s) {
      std::size_t i = 0;
      while (i + 1 < s.size() && s[i] == '0') ++i;
      return s.substr(i);
    };
    auto sa = strip(a), sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    if (auto c = sa.compare(sb); c != 0) return c <=> 0;
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

void append_joined(std::string& out, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += '.';
    out += ids[i];
  }
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string(msg::kEmpty));
  Cursor cur{text};
  SemVer v;
  auto major = read_number(cur, "major version number");
  if (!major) return std::unexpected(major.error());
  if (cur.at_end() || cur.peek() != '.') {
    if (cur.at_end()) return std::unexpected(std::string(msg::kExpectedDot) + "major version number");
    return std::unexpected(describe_char(cur.peek(), cur.pos) + " after the major version number");
  }
  ++cur.pos;
  auto minor = read_number(cur, "minor version number");
  if (!minor) return std::unexpected(minor.error());
  if (cur.at_end() || cur.peek() != '.') {
    if (cur.at_end()) return std::unexpected(std::string(msg::kExpectedDot) + "minor version number");
    return std::unexpected(describe_char(cur.peek(), cur.pos) + " after the minor version number");
  }
  ++cur.pos;
  auto patch = read_number(cur, "patch version number");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!cur.at_end() && cur.peek() == '-') {
    ++cur.pos;
    auto pre = read_identifiers(cur, '+', true);
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  if (!cur.at_end() && cur.peek() == '+') {
    ++cur.pos;
    auto build = read_identifiers(cur, '\0', false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
  }
  if (!cur.at_end()) {
    return std::unexpected(describe_char(cur.peek(), cur.pos) + " after the patch version number");
  }
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Build parts break the tie, so a re-published build (+2 after +1) counts as newer.
  return compare_identifiers(a.build, b.build);
}

bool same_version(const SemVer& a, const SemVer& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre &&
         a.build == b.build;
}

std::string to_string(const SemVer& v) {
  std::string out = std::to_string(v.major) + '.' + std::to_string(v.minor) + '.' +
                    std::to_string(v.patch);
  if (!v.pre.empty()) {
    out += '-';
    append_joined(out, v.pre);
  }
  if (!v.build.empty()) {
    out += '+';
    append_joined(out, v.build);
  }
  return out;
}

}  // namespace ew
