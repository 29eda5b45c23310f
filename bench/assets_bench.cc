// Serving the five launcher files through the asset scheme's pure function,
// against brotli decompression of the same stored streams and nothing else.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <string>
#include <vector>

#include "asset_table.h"
#include "app_config.h"
#include "shell/asset_server.h"

namespace {

const char* const kUrls[] = {
    "ember://localhost/index.html", "ember://localhost/styles.css", "ember://localhost/server-config.js",
    "ember://localhost/main.js",    "ember://localhost/logo.png",
};

void BM_ServeAsset(benchmark::State& state) {
  const std::string csp = ew::builtin_config().csp;
  for (auto _ : state) {
    for (const char* url : kUrls) {
      ew::AssetResponse r = ew::serve_asset(url, ew::kLauncherAssets, csp);
      benchmark::DoNotOptimize(r.body.data());
    }
  }
}
BENCHMARK(BM_ServeAsset);

// The decompressed sizes are learned once, outside the timing, so the baseline
// is one exact-size decode per file and nothing more.
void BM_BrotliDecodeOnly(benchmark::State& state) {
  std::vector<std::size_t> sizes;
  for (const auto& e : ew::kLauncherAssets.entries) sizes.push_back(ew::lookup_asset(ew::kLauncherAssets, e.key)->size());
  for (auto _ : state) {
    std::size_t i = 0;
    for (const auto& e : ew::kLauncherAssets.entries) {
      std::string out(sizes[i++], '\0');
      std::size_t out_size = out.size();
      if (BrotliDecoderDecompress(e.size, e.data, &out_size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS)
        state.SkipWithError("brotli decode failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_BrotliDecodeOnly);

}  // namespace

BENCHMARK_MAIN();
