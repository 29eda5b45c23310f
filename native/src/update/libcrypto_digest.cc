#include "update/libcrypto_digest.h"

#include <dlfcn.h>

#include <optional>

namespace ew {
namespace {

template <typename Fn>
bool resolve(void* handle, const char* name, Fn& slot) {
  void* sym = dlsym(handle, name);
  if (!sym) return false;
  slot = reinterpret_cast<Fn>(sym);
  return true;
}

std::optional<LibcryptoDigest> load() {
  void* handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::nullopt;
  LibcryptoDigest lib;
  const bool ok = resolve(handle, "EVP_MD_CTX_new", lib.ctx_new) &&
                  resolve(handle, "EVP_MD_CTX_free", lib.ctx_free) &&
                  resolve(handle, "EVP_DigestInit_ex", lib.init) &&
                  resolve(handle, "EVP_DigestUpdate", lib.update) &&
                  resolve(handle, "EVP_DigestFinal_ex", lib.final) &&
                  resolve(handle, "EVP_blake2b512", lib.blake2b512);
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
