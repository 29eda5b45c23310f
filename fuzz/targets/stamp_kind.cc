// The stamping tool's scanner: a file's bytes in, the code written at the one
// marker or a refusal. The tool reads a file, so each input is written to one.
// Byte 0 picks the code.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#define main stamp_kind_main
#include "../../native/tools/stamp_kind.cc"
#undef main

#include "fuzz_support.h"

namespace {

std::string work_file() {
  const char* base = std::getenv("EW_FUZZ_WORK_DIR");
  return std::string(base ? base : "/dev/shm") + "/ew-fuzz-stamp-" + std::to_string(::getpid());
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::string path = work_file();
  static constexpr std::string_view kCodes[] = {"DEB", "RPM", "APP", "PAC", "MSI", "NSS", "deb", "XXXX"};
  const std::string_view code = kCodes[data[0] % 8];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  auto r = stamp(path, code);
  const std::string after = read_all(path);
  ::unlink(path.c_str());

  const std::size_t first = bytes.find(kPrefix);
  const bool known = code.size() == 3 && code != "deb";
  const bool ok = known && first != std::string::npos && bytes.size() - first >= kPrefix.size() + 3 &&
                  count(bytes, kPrefix) == 1;
  EW_FUZZ_CHECK(r.has_value() == ok, r ? "stamped" : r.error());
  if (ok) {
    std::string want = bytes;
    want.replace(first + kPrefix.size(), 3, code);
    EW_FUZZ_CHECK(after == want, after);
  } else {
    EW_FUZZ_CHECK(after == bytes, r.error());
  }
  return 0;
}
