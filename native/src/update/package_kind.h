#pragma once
#include <optional>
#include <string_view>

namespace ew {

// How a packaging step marked the executable (the 27-byte marker).
enum class PackageKind { Deb, Rpm, AppImage, Pacman, Msi, Nsis };

// Reads the marker's 27 bytes: 24-byte prefix, 3-byte code. None when the text is
// not 27 bytes, the prefix differs or the code is not one of the six.
std::optional<PackageKind> parse_package_marker(std::string_view marker);

// The package kind of the running executable, read from the marker in its own
// read-only data (never folded at compile time, so stamping changes the answer).
std::optional<PackageKind> read_package_kind();

}  // namespace ew
