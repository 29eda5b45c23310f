#include "update/manifest.h"

#include <algorithm>
#include <set>

#include "update/http_client.h"
#include "update/rfc3339.h"

namespace ew {
namespace {

using json = nlohmann::json;

// ---- duplicate members ----

enum class Role { Manifest, Platforms, Entry, Other };

struct Frame {
  Role role;
  std::string last_key;
  std::set<std::string> keys;
};

// Records the first member given twice in the parts of the manifest that are read.
class DuplicateFinder {
 public:
  bool operator()(int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        frames_.push_back(Frame{child_role(true), {}, {}});
        break;
      case json::parse_event_t::array_start:
        frames_.push_back(Frame{Role::Other, {}, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key:
        if (!frames_.empty()) on_key(frames_.back(), parsed.get<std::string>());
        break;
      case json::parse_event_t::value:
        break;
    }
    return true;
  }
  std::optional<std::string> first_duplicate() const { return duplicate_; }

 private:
  Role child_role(bool object) const {
    if (frames_.empty()) return object ? Role::Manifest : Role::Other;
    const Frame& parent = frames_.back();
    if (parent.role == Role::Manifest && parent.last_key == "platforms") return Role::Platforms;
    if (parent.role == Role::Platforms) return Role::Entry;
    return Role::Other;
  }

  // Only members the reader uses count: a repeated member it ignores changes nothing,
  // and a repeated platform key leaves the last one, as common JSON readers do.
  static bool known_member(Role role, std::string_view key) {
    static constexpr std::string_view kManifest[] = {"version", "name", "notes", "pub_date",
                                                     "platforms", "url", "signature"};
    static constexpr std::string_view kEntry[] = {"url", "signature"};
    if (role == Role::Manifest) return std::ranges::find(kManifest, key) != std::end(kManifest);
    if (role == Role::Entry) return std::ranges::find(kEntry, key) != std::end(kEntry);
    return false;
  }

  void on_key(Frame& frame, std::string key) {
    frame.last_key = key;
    if (duplicate_ || !known_member(frame.role, key)) return;
    // `name` is another spelling of `version`; both together count as one member twice.
    std::string member = frame.role == Role::Manifest && key == "name" ? "version" : key;
    if (!frame.keys.insert(member).second) {
      duplicate_ = std::string(manifest_text::kDuplicateLead) + member + "`";
    }
  }

  std::vector<Frame> frames_;
  std::optional<std::string> duplicate_;
};

// The JSON reader's own type error, without copying the value.
void require_object(const json& value) {
  if (!value.is_object()) {
    throw json::type_error::create(302, "type must be object, but is " + std::string(value.type_name()),
                                   &value);
  }
}

bool present(const json& obj, const char* key) { return obj.contains(key) && !obj.at(key).is_null(); }

std::expected<PlatformEntry, std::string> read_entry(const json& entry) {
  require_object(entry);
  auto url = parse_url(entry.at("url").get<std::string>());
  if (!url) return std::unexpected(url.error());
  PlatformEntry out{url->text, entry.at("signature").get<std::string>(), std::nullopt};
  // Only a speed-up: a control file address that does not read is passed over.
  if (auto zsync = entry.find("zsync"); zsync != entry.end() && zsync->is_string()) {
    if (auto parsed = parse_url(zsync->get<std::string>())) out.zsync = parsed->text;
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += '"' + keys[i] + '"';
  }
  return out + "]";
}

}  // namespace

std::string bundle_word(std::optional<PackageKind> kind) {
  if (!kind) return "unknown";
  switch (*kind) {
    case PackageKind::Deb: return "deb";
    case PackageKind::Rpm: return "rpm";
    case PackageKind::AppImage: return "appimage";
    case PackageKind::Msi: return "msi";
    case PackageKind::Nsis: return "nsis";
    case PackageKind::Pacman: return "unknown";
  }
  return "unknown";
}

std::vector<std::string> platform_keys(const ClientIdentity& identity) {
  std::string base = identity.target + "-" + identity.arch;
  if (identity.bundle_word == "unknown") return {base};
  return {base + "-" + identity.bundle_word, base};
}

std::expected<ManifestDocument, std::string> parse_manifest_document(std::string_view body) {
  DuplicateFinder finder;
  ManifestDocument doc;
  try {
    doc.value = json::parse(body.begin(), body.end(), std::ref(finder));
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  doc.duplicate_error = finder.first_duplicate();
  return doc;
}

std::expected<ReleaseManifest, std::string> read_release_manifest(const ManifestDocument& doc) {
  if (doc.duplicate_error) return std::unexpected(*doc.duplicate_error);
  const json& obj = doc.value;
  ReleaseManifest m;
  try {
    require_object(obj);
    const json& version = obj.contains("version") ? obj.at("version")
                          : obj.contains("name")  ? obj.at("name")
                                                  : obj.at("version");
    std::string version_text = version.get<std::string>();
    std::string_view text = version_text;
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    auto parsed = parse_semver(text);
    if (!parsed) return std::unexpected(parsed.error());
    m.version = std::move(*parsed);

    if (present(obj, "notes")) m.notes = obj.at("notes").get<std::string>();
    if (present(obj, "pub_date")) {
      auto date = parse_rfc3339(obj.at("pub_date").get<std::string>());
      if (!date) return std::unexpected(std::string(manifest_text::kBadPubDate) + date.error());
      m.pub_date = *date;
    }
    if (present(obj, "platforms")) {
      std::map<std::string, PlatformEntry> table;
      const json& platforms = obj.at("platforms");
      require_object(platforms);
      for (const auto& [key, entry] : platforms.items()) {
        auto read = read_entry(entry);
        if (!read) return std::unexpected(read.error());
        table.emplace(key, std::move(*read));
      }
      m.platforms = std::move(table);
    }
    if (present(obj, "url")) {
      auto url = parse_url(obj.at("url").get<std::string>());
      if (!url) return std::unexpected(url.error());
      m.url = url->text;
    }
    if (present(obj, "signature")) m.signature = obj.at("signature").get<std::string>();
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!m.platforms) {
    if (!m.url) return std::unexpected(std::string(manifest_text::kUrlNotSet));
    if (!m.signature) return std::unexpected(std::string(manifest_text::kSignatureNotSet));
  }
  return m;
}

std::expected<std::optional<UpdateOffer>, std::string> decide_update(
    const ReleaseManifest& manifest, const json& raw, const ClientIdentity& identity) {
  if (compare(manifest.version, identity.current_version) != std::strong_ordering::greater) {
    return std::nullopt;
  }
  UpdateOffer offer;
  offer.current_version = to_string(identity.current_version);
  offer.version = to_string(manifest.version);
  offer.date = manifest.pub_date;
  offer.notes = manifest.notes;
  offer.raw_manifest = raw;
  if (!manifest.platforms) {
    offer.package_url = *manifest.url;
    offer.signature = *manifest.signature;
    return offer;
  }
  auto keys = platform_keys(identity);
  for (const auto& key : keys) {
    auto it = manifest.platforms->find(key);
    if (it != manifest.platforms->end()) {
      offer.package_url = it->second.url;
      offer.signature = it->second.signature;
      offer.zsync_url = it->second.zsync;
      return offer;
    }
  }
  return std::unexpected(std::string(manifest_text::kNoPlatformLead) + quoted_list(keys) +
                         std::string(manifest_text::kNoPlatformTail));
}

std::expected<std::optional<UpdateOffer>, std::string> judge_manifest(
    std::string_view body, const ClientIdentity& identity) {
  auto doc = parse_manifest_document(body);
  if (!doc) return std::unexpected(doc.error());
  auto manifest = read_release_manifest(*doc);
  if (!manifest) return std::unexpected(manifest.error());
  return decide_update(*manifest, doc->value, identity);
}

}  // namespace ew
