// Downloads a package the way the updater does (ew::download_package: streamed into
// its staging file, hashed on the way for a prehashed signature) and reports the
// time, peak memory and how many progress events the desktop update command would
// send for it.
//
// --in-memory is the earlier road (the whole body in a buffer reserved from
// Content-Length), kept to show the memory it cost; --discard drops the body. Both
// are diagnostics, not the updater's behaviour.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "commands/desktop_update.h"
#include "update/http_client.h"
#include "update/updater.h"

namespace {

// Peak resident set size so far, from /proc/self/status.
long peak_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string base64_of_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = "staged";
  const char* url = nullptr;
  const char* signature_file = nullptr;
  const char* stage_dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--discard") mode = "discard";
    else if (a == "--in-memory") mode = "in-memory";
    else if (a == "--signature" && i + 1 < argc) signature_file = argv[++i];
    else if (a == "--stage-dir" && i + 1 < argc) stage_dir = argv[++i];
    else url = argv[i];
  }
  if (!url || (mode == "staged" && !stage_dir)) {
    std::fprintf(stderr, "usage: %s [--discard|--in-memory] [--signature MINISIG] [--stage-dir DIR] URL\n", argv[0]);
    return 2;
  }
  ew::HttpRequest request;
  request.url = url;
  request.accept = "application/octet-stream";
  request.user_agent = "emberwick-updater/bench";
  request.timeout = std::chrono::minutes(3);
  request.getenv = [](const std::string&) { return std::optional<std::string>(); };

  // Idle footprint: one exchange that stops after the head has loaded libcurl's
  // lazily set-up parts, as the manifest request does in a real run.
  (void)ew::http_get(request, [](const ew::HttpResponseHead&) { return false; },
                     [](std::span<const std::uint8_t>) { return true; });
  const long idle_kib = peak_rss_kib();

  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  ew::DownloadProgress progress;
  unsigned events = 0;
  unsigned long chunks = 0;
  auto count = [&](std::size_t n, std::optional<std::uint64_t> announced) {
    received += n;
    ++chunks;
    if (ew::count_chunk(progress, n, announced)) ++events;
  };

  auto start = std::chrono::steady_clock::now();
  std::string failure;
  std::optional<ew::DownloadedPackage> staged;
  if (mode == "staged") {
    // The staged file goes where an AppImage in stage_dir would have it.
    const std::filesystem::path dir = stage_dir;
    const std::filesystem::path exe = dir / "Emberwick.AppImage";
    std::ofstream(exe, std::ios::app).close();
    ew::UpdateOffer offer;
    offer.package_url = url;
    offer.version = "9.9.9";
    if (signature_file) offer.signature = base64_of_file(signature_file);
    offer.settings.executable_path = exe;
    offer.settings.package_kind = ew::PackageKind::AppImage;
    offer.settings.request_timeout = request.timeout;
    // The package comes from a plain-http loopback server.
    offer.settings.https_only = false;
    offer.settings.user_agent = request.user_agent;
    offer.settings.getenv = [dir](const std::string& name) -> std::optional<std::string> {
      if (name == "TMPDIR") return dir.string();
      return std::nullopt;
    };
    start = std::chrono::steady_clock::now();
    auto got = ew::download_package(offer, count);
    if (got) staged.emplace(std::move(*got));
    else failure = got.error();
  } else {
    std::vector<std::uint8_t> package;
    auto head = ew::http_get(
        request,
        [&](const ew::HttpResponseHead& h) {
          if (h.status < 200 || h.status > 299) return false;
          total = h.content_length;
          if (total && mode == "in-memory") package.reserve(static_cast<std::size_t>(*total));
          return true;
        },
        [&](std::span<const std::uint8_t> chunk) {
          if (mode == "in-memory") package.insert(package.end(), chunk.begin(), chunk.end());
          count(chunk.size(), total);
          return true;
        });
    if (!head) failure = head.error().message;
    else if (head->status != 200) failure = "HTTP " + std::to_string(head->status);
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!failure.empty()) {
    std::fprintf(stderr, "download failed: %s\n", failure.c_str());
    return 1;
  }
  const bool hashed = staged && staged->digest.has_value();
  std::printf("download_seconds %.6f\nbytes %llu\nchunks %lu\nprogress_events %u\nidle_rss_kib %ld\npeak_rss_kib %ld\n"
              "hashed %d\n",
              took.count(), static_cast<unsigned long long>(received), chunks, events, idle_kib, peak_rss_kib(),
              hashed ? 1 : 0);
  return 0;
}
