#pragma once
// MD4 and SHA-1 from the system's libnettle, opened on first use: only the delta road
// of an AppImage update hashes with them, and linking it costs every start its loading.
#include <nettle/md4.h>
#include <nettle/sha1.h>

#include <expected>
#include <string>
#include <string_view>

namespace ew {

inline constexpr std::string_view kNettleLoadFailure = "libnettle could not be loaded: ";

// nettle's own names (its headers map md4_init and the others onto them).
struct NettleHashes {
  decltype(&::nettle_md4_init) md4_init = nullptr;
  decltype(&::nettle_md4_update) md4_update = nullptr;
  decltype(&::nettle_md4_digest) md4_digest = nullptr;
  decltype(&::nettle_sha1_init) sha1_init = nullptr;
  decltype(&::nettle_sha1_update) sha1_update = nullptr;
  decltype(&::nettle_sha1_digest) sha1_digest = nullptr;
};

// The process-wide table: libnettle.so.8 is opened once and stays open; a failed
// load is reported to every caller as kNettleLoadFailure followed by the loader's text.
std::expected<const NettleHashes*, std::string> nettle_hashes();

}  // namespace ew
