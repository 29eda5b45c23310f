// Times ew::verify_update_signature on a package already in memory, as the
// updater holds it. Prints one line per run: "verify_seconds <s>".
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "update/signature.h"

namespace {

std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PACKAGE SIGNATURE_FILE PUBLIC_KEY_FILE [RUNS]\n", argv[0]);
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const auto package = read_file(argv[1]);
  const std::string signature = base64(read_file(argv[2]));
  const std::string pubkey = base64(read_file(argv[3]));
  const int runs = argc > 4 ? std::atoi(argv[4]) : 1;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto ok = ew::verify_update_signature(package, signature, pubkey, "9.9.9", false);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!ok) {
      std::fprintf(stderr, "verification failed: %s\n", ok.error().c_str());
      return 1;
    }
    std::printf("verify_seconds %.6f\n", took.count());
  }
  return 0;
}
