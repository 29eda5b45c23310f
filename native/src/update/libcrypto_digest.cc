#include "update/libcrypto_digest.h"

#include <expected>
#include <string>

#include "platform/dynamic_symbol.h"

namespace ew {

const LibcryptoDigest* libcrypto_digest() {
  // Kept open: digests may be in use on any thread. Why a load failed is not told:
  // the digest falls back to libsodium.
  static const std::expected<LibcryptoDigest, std::string> loaded = open_library_table<LibcryptoDigest>(
      "libcrypto.so.3", "", [](void* handle, LibcryptoDigest& lib) {
        return resolve_symbol(handle, "EVP_MD_CTX_new", lib.ctx_new) &&
               resolve_symbol(handle, "EVP_MD_CTX_free", lib.ctx_free) &&
               resolve_symbol(handle, "EVP_DigestInit_ex", lib.init) &&
               resolve_symbol(handle, "EVP_DigestUpdate", lib.update) &&
               resolve_symbol(handle, "EVP_DigestFinal_ex", lib.final) &&
               resolve_symbol(handle, "EVP_blake2b512", lib.blake2b512) &&
               lib.blake2b512() != nullptr;  // a build without BLAKE2b answers null for its method
      });
  return loaded ? &*loaded : nullptr;
}

}  // namespace ew
