// The release manifest: JSON text in, no update / an offer / an error out.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "update/manifest.h"

namespace {

using ew::fuzz::ref_parse_version;
using ew::fuzz::strip_leading_v;

const ew::ClientIdentity& identity(int which) {
  static const ew::ClientIdentity kIdentities[] = {
      {*ew::parse_semver("1.1.3"), "linux", "x86_64", "appimage"},
      {*ew::parse_semver("0.0.0-0"), "linux", "x86_64", "unknown"},
      {*ew::parse_semver("1.1.3+7"), "linux", "x86_64", "deb"},
  };
  return kIdentities[which];
}

// The version member as written, when it is a JSON text.
std::optional<std::string> version_text(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"version", "name"}) {
    auto it = value.find(key);
    if (it != value.end()) {
      if (!it->is_string()) return std::nullopt;
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto doc = ew::parse_manifest_document(body);
  if (!doc) {
    EW_FUZZ_CHECK(!ew::judge_manifest(body, identity(0)), body);
    return 0;
  }
  auto manifest = ew::read_release_manifest(*doc);
  if (manifest) {
    // The version reader agrees with a separate reading of the same rules.
    auto written = version_text(doc->value);
    EW_FUZZ_CHECK(written.has_value(), body);
    auto ref = ref_parse_version(strip_leading_v(*written));
    EW_FUZZ_CHECK(ref.has_value(), *written);
    const ew::SemVer& v = manifest->version;
    EW_FUZZ_CHECK(ref->major == v.major && ref->minor == v.minor && ref->patch == v.patch &&
                      ref->pre == v.pre && ref->build == v.build,
                  *written);
    // The canonical text reads back as the same version.
    const std::string canonical = ew::to_string(v);
    auto again = ew::parse_semver(canonical);
    EW_FUZZ_CHECK(again && ew::same_version(*again, v), canonical);
    EW_FUZZ_CHECK(manifest->platforms || (manifest->url && manifest->signature), body);
  } else if (doc->duplicate_error) {
    EW_FUZZ_CHECK(manifest.error() == *doc->duplicate_error, manifest.error());
  } else if (auto written = version_text(doc->value);
             written && !ref_parse_version(strip_leading_v(*written))) {
    EW_FUZZ_CHECK(!manifest, *written);
  }

  for (int which = 0; which < 3; ++which) {
    auto judged = ew::judge_manifest(body, identity(which));
    if (!manifest) {
      EW_FUZZ_CHECK(!judged && judged.error() == manifest.error(), body);
      continue;
    }
    auto decided = ew::decide_update(*manifest, doc->value, identity(which));
    EW_FUZZ_CHECK(decided.has_value() == judged.has_value(), body);
    if (!decided) {
      EW_FUZZ_CHECK(manifest->platforms.has_value(), decided.error());
      continue;
    }
    const bool newer = ew::compare(manifest->version, identity(which).current_version) ==
                       std::strong_ordering::greater;
    EW_FUZZ_CHECK(decided->has_value() == newer, body);
    if (*decided) {
      const ew::UpdateOffer& offer = **decided;
      EW_FUZZ_CHECK(offer.version == ew::to_string(manifest->version), offer.version);
      EW_FUZZ_CHECK(!offer.version.starts_with('v'), offer.version);
      EW_FUZZ_CHECK(!offer.package_url.empty(), body);
    }
  }
  return 0;
}
