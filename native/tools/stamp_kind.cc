// ew_stamp_kind FILE CODE: writes the package-kind code into the marker of a built
// executable, in place, so the packaged program knows how it was installed.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Must match the marker in the client's package-kind reader.
constexpr std::string_view kPrefix = "@@EMBERWICK:PACKAGEKIND:";
constexpr std::array<std::string_view, 6> kCodes = {"DEB", "RPM", "APP", "PAC", "MSI", "NSS"};

std::string os_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::expected<void, std::string> stamp(const std::string& path, std::string_view code) {
  if (std::find(kCodes.begin(), kCodes.end(), code) == kCodes.end()) {
    return std::unexpected("unknown package code \"" + std::string(code) +
                           "\" (expected DEB, RPM, APP, PAC, MSI or NSS)");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(os_error("cannot read", path));
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(os_error("cannot read", path));
  in.close();

  auto searcher = std::boyer_moore_horspool_searcher(kPrefix.begin(), kPrefix.end());
  auto first = std::search(bytes.begin(), bytes.end(), searcher);
  if (first == bytes.end()) return std::unexpected("no package-kind marker in " + path);
  // The code must fit inside the file, and a second prefix would make the target ambiguous.
  if (bytes.end() - first < static_cast<std::ptrdiff_t>(kPrefix.size() + 3)) {
    return std::unexpected("package-kind marker in " + path + " is truncated");
  }
  if (std::search(first + 1, bytes.end(), searcher) != bytes.end()) {
    return std::unexpected("more than one package-kind marker in " + path);
  }
  auto offset = static_cast<std::streamoff>(first - bytes.begin() + kPrefix.size());

  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) return std::unexpected(os_error("cannot open for writing", path));
  out.seekp(offset);
  out.write(code.data(), static_cast<std::streamsize>(code.size()));
  out.close();
  if (!out) return std::unexpected(os_error("cannot write", path));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE CODE\n", argc > 0 ? argv[0] : "ew_stamp_kind");
    return 2;
  }
  auto result = stamp(argv[1], argv[2]);
  if (!result) {
    std::fprintf(stderr, "ew_stamp_kind: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
