#include "update/libcrypto_digest.h"

#include <dlfcn.h>

#include <optional>

#include "platform/dynamic_symbol.h"

namespace ew {
namespace {

std::optional<LibcryptoDigest> load() {
  void* handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::nullopt;
  LibcryptoDigest lib;
  const bool ok = resolve_symbol(handle, "EVP_MD_CTX_new", lib.ctx_new) &&
                  resolve_symbol(handle, "EVP_MD_CTX_free", lib.ctx_free) &&
                  resolve_symbol(handle, "EVP_DigestInit_ex", lib.init) &&
                  resolve_symbol(handle, "EVP_DigestUpdate", lib.update) &&
                  resolve_symbol(handle, "EVP_DigestFinal_ex", lib.final) &&
                  resolve_symbol(handle, "EVP_blake2b512", lib.blake2b512);
  // A build without BLAKE2b answers null for its method.
  if (!ok || !lib.blake2b512()) {
    dlclose(handle);
    return std::nullopt;
  }
  return lib;  // kept open: digests may be in use on any thread
}

}  // namespace

const LibcryptoDigest* libcrypto_digest() {
  static const std::optional<LibcryptoDigest> loaded = load();
  return loaded ? &*loaded : nullptr;
}

}  // namespace ew
