#pragma once
// BLAKE2b-512 from the system's libcrypto, opened on first use. libcurl has it loaded
// already, and it hashes a package about half again as fast as libsodium's on the
// machines measured: on a fast link the prehashed download is bound by this hash.
#include <openssl/evp.h>

namespace ew {

// The libcrypto functions the package digest calls, with their declared types.
struct LibcryptoDigest {
  decltype(&::EVP_MD_CTX_new) ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) ctx_free = nullptr;
  decltype(&::EVP_DigestInit_ex) init = nullptr;
  decltype(&::EVP_DigestUpdate) update = nullptr;
  decltype(&::EVP_DigestFinal_ex) final = nullptr;
  decltype(&::EVP_blake2b512) blake2b512 = nullptr;
};

// The process-wide table, or nullptr when libcrypto.so.3 or one of the functions is
// missing; the digest then uses libsodium's BLAKE2b, which gives the same bytes.
const LibcryptoDigest* libcrypto_digest();

}  // namespace ew
