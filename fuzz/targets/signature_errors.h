#pragma once
// The texts the signature check may answer with, to tell a known refusal from noise.
#include <string_view>

namespace ew::fuzz {

inline bool is_signature_error(std::string_view e) {
  static constexpr std::string_view kFixed[] = {
      "Invalid encoding in minisign data",
      "This signature algorithm is not supported by this implementation",
      "The signature was created with a different key than the one provided",
      "The signature verification failed",
      "The update signature does not specify the version it was signed for, which "
      "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
      "`requireSignedVersion`.",
  };
  for (auto t : kFixed)
    if (e == t) return true;
  return e.starts_with("Invalid Base64 text: ") ||
         (e.starts_with("The signature ") && e.find(" could not be decoded, please check if it is a valid base64 string.") != std::string_view::npos) ||
         (e.starts_with("The update was signed for version ") &&
          e.find(" but the update endpoint announced version ") != std::string_view::npos);
}

}  // namespace ew::fuzz
