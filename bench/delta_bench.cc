// Rebuilds a package the way an AppImage update's delta road does (ew::download_by_delta:
// the control file, the blocks of the old program, the missing ranges) or, with --full,
// downloads it whole (ew::download_package), into a staging folder next to OLD, and
// reports the time and the package bytes received.
//
//   ew_bench_delta [--full] --old OLD --package-url URL [--zsync-url URL]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/updater.h"
#include "update/zsync_delta.h"

int main(int argc, char** argv) {
  bool full = false;
  const char* old_path = nullptr;
  const char* package_url = nullptr;
  const char* zsync_url = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--full") full = true;
    else if (a == "--old" && i + 1 < argc) old_path = argv[++i];
    else if (a == "--package-url" && i + 1 < argc) package_url = argv[++i];
    else if (a == "--zsync-url" && i + 1 < argc) zsync_url = argv[++i];
  }
  if (!old_path || !package_url || (!full && !zsync_url)) {
    std::fprintf(stderr, "usage: %s [--full] --old OLD --package-url URL [--zsync-url URL]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = std::filesystem::absolute(old_path).parent_path();
  ew::UpdateOffer offer;
  offer.package_url = package_url;
  if (zsync_url) offer.zsync_url = zsync_url;
  offer.version = "9.9.9";
  offer.settings.executable_path = old_path;
  offer.settings.package_kind = ew::PackageKind::AppImage;
  offer.settings.https_only = false;  // the bench's Gateway is plain http on loopback
  offer.settings.request_timeout = std::chrono::minutes(3);
  offer.settings.user_agent = "emberwick-updater/bench";
  offer.settings.getenv = [dir](const std::string& name) -> std::optional<std::string> {
    if (name == "TMPDIR") return dir.string();
    return std::nullopt;
  };

  std::uint64_t received = 0;
  const auto count = [&](std::size_t n, std::optional<std::uint64_t>) { received += n; };
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t reused = 0;
  std::string failure;
  if (full) {
    auto got = ew::download_package(offer, count);
    if (!got) failure = got.error();
  } else {
    auto got = ew::download_by_delta(offer, count);
    if (got) reused = got->reused;
    else failure = got.error();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!failure.empty()) {
    std::fprintf(stderr, "%s failed: %s\n", full ? "download" : "delta", failure.c_str());
    return 1;
  }
  std::printf("seconds %.6f\nreceived %llu\nreused %llu\n", took.count(), static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(reused));
  return 0;
}
