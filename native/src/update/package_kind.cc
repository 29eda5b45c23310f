#include "update/package_kind.h"

#include "update/package_marker.h"

namespace ew {

// The packaging step overwrites the last three bytes in the executable file. The
// array is volatile so every read goes to the bytes actually loaded, never to a
// value the compiler folded in; "XXX" is none of the known codes.
extern const volatile char kEmberwickPackageMarker[kPackageMarkerSize + 1];
[[gnu::used]] const volatile char kEmberwickPackageMarker[kPackageMarkerSize + 1] =
    "@@EMBERWICK:PACKAGEKIND:XXX";

std::string package_marker_bytes() {
  std::string bytes(kPackageMarkerSize, '\0');
  for (std::size_t i = 0; i < kPackageMarkerSize; ++i) bytes[i] = kEmberwickPackageMarker[i];
  return bytes;
}

std::string package_marker_prefix() {
  return package_marker_bytes().substr(0, kPackageMarkerPrefixSize);
}

std::optional<PackageKind> parse_package_marker(std::string_view marker) {
  if (marker.size() != kPackageMarkerSize) return std::nullopt;
  if (marker.substr(0, kPackageMarkerPrefixSize) != package_marker_prefix()) return std::nullopt;
  std::string_view code = marker.substr(kPackageMarkerPrefixSize);
  if (code == "DEB") return PackageKind::Deb;
  if (code == "RPM") return PackageKind::Rpm;
  if (code == "APP") return PackageKind::AppImage;
  if (code == "PAC") return PackageKind::Pacman;
  if (code == "MSI") return PackageKind::Msi;
  if (code == "NSS") return PackageKind::Nsis;
  return std::nullopt;
}

std::optional<PackageKind> read_package_kind() {
  return parse_package_marker(package_marker_bytes());
}

}  // namespace ew
