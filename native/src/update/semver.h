#pragma once
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ew {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build identifiers
};

// Parses major.minor.patch[-pre][+build]; the error text is the parser's own.
std::expected<SemVer, std::string> parse_semver(std::string_view text);
// Precedence, build parts compared last the same way as pre-release parts.
std::strong_ordering compare(const SemVer& a, const SemVer& b);
// True when every part, build included, is the same.
bool same_version(const SemVer& a, const SemVer& b);
std::string to_string(const SemVer& v);

}  // namespace ew
