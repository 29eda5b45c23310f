#pragma once
// Serving the embedded launcher files under the asset scheme. Pure: the GTK
// glue turns an AssetResponse into the scheme request's answer.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asset_table.h"

namespace ew {

struct AssetResponse {
  int status;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::string body;
};

// The policy a document is served with: the script hashes go into script-src only.
std::string document_csp(std::string_view base_csp, std::span<const std::string_view> script_hashes);

// The decompressed bytes stored under `key` ("/index.html"), or nothing if the key
// is absent or its stream does not decompress. Decompresses on every call.
std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key);

// One answer for one request URL of the asset scheme.
AssetResponse serve_asset(std::string_view request_url, const AssetTable& table, std::string_view base_csp);

}  // namespace ew
