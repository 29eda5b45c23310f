#include "update/nettle_hashes.h"

#include "platform/dynamic_symbol.h"

namespace ew {

std::expected<const NettleHashes*, std::string> nettle_hashes() {
  static const std::expected<NettleHashes, std::string> loaded = open_library_table<NettleHashes>(
      "libnettle.so.8", kNettleLoadFailure, [](void* handle, NettleHashes& lib) {
        return resolve_symbol(handle, "nettle_md4_init", lib.md4_init) &&
               resolve_symbol(handle, "nettle_md4_update", lib.md4_update) &&
               resolve_symbol(handle, "nettle_md4_digest", lib.md4_digest) &&
               resolve_symbol(handle, "nettle_sha1_init", lib.sha1_init) &&
               resolve_symbol(handle, "nettle_sha1_update", lib.sha1_update) &&
               resolve_symbol(handle, "nettle_sha1_digest", lib.sha1_digest);
      });
  return loaded_table(loaded);
}

}  // namespace ew
