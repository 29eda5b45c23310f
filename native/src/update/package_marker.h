#pragma once
// The raw package-kind marker, for the stamping tool's tests and for diagnostics.
#include <string>
#include <string_view>

namespace ew {

inline constexpr std::size_t kPackageMarkerPrefixSize = 24;
inline constexpr std::size_t kPackageMarkerSize = 27;

// The 27 bytes of the marker as they are in the running executable right now.
std::string package_marker_bytes();

// The fixed 24-byte prefix that the stamping tool looks for. Taken from the marker
// itself so the executable holds the prefix exactly once.
std::string package_marker_prefix();

}  // namespace ew
