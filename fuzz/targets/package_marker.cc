// The package-kind marker: 27 bytes, a fixed 24-byte prefix and one of six codes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "update/package_kind.h"
#include "update/package_marker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The prefix as the stamping tool writes it; the running marker must carry it.
  constexpr std::string_view kPrefix = "@@EMBERWICK:PACKAGEKIND:";
  EW_FUZZ_CHECK(ew::package_marker_prefix() == kPrefix, ew::package_marker_prefix());

  std::optional<ew::PackageKind> want;
  if (text.size() == 27 && text.starts_with(kPrefix)) {
    const std::string_view code = text.substr(24);
    if (code == "DEB") want = ew::PackageKind::Deb;
    if (code == "RPM") want = ew::PackageKind::Rpm;
    if (code == "APP") want = ew::PackageKind::AppImage;
    if (code == "PAC") want = ew::PackageKind::Pacman;
    if (code == "MSI") want = ew::PackageKind::Msi;
    if (code == "NSS") want = ew::PackageKind::Nsis;
  }
  EW_FUZZ_CHECK(ew::parse_package_marker(text) == want, text);
  return 0;
}
