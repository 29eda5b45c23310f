#pragma once
// The release manifest an update endpoint answers with, and the decision it leads to.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/package_kind.h"
#include "update/rfc3339.h"
#include "update/semver.h"

namespace ew {

namespace manifest_text {
inline constexpr std::string_view kUrlNotSet = "the `url` field was not set on the updater response";
inline constexpr std::string_view kSignatureNotSet =
    "the `signature` field was not set on the updater response";
inline constexpr std::string_view kBadPubDate = "invalid value for `pub_date`: ";
inline constexpr std::string_view kNoPlatformLead = "None of the fallback platforms `";
inline constexpr std::string_view kNoPlatformTail = "` were found in the response `platforms` object";
inline constexpr std::string_view kDuplicateLead = "duplicate field `";
}  // namespace manifest_text

// Who is asking: used for the placeholders of the endpoint and the platform keys.
struct ClientIdentity {
  SemVer current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string bundle_word = "unknown";
};

// "deb", "rpm", "appimage", "msi", "nsis"; "unknown" for Pacman and an unreadable marker.
std::string bundle_word(std::optional<PackageKind> kind);
// "linux-x86_64-appimage", "linux-x86_64" (the first only with a known bundle word).
std::vector<std::string> platform_keys(const ClientIdentity& identity);

struct PlatformEntry {
  std::string url;
  std::string signature;
  // The package's zsync control file, when one is published and its address reads.
  std::optional<std::string> zsync;
};

struct ReleaseManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<PublishedAt> pub_date;
  // Set in the platform-table form.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  // The single-package form (a top-level url is still checked in the table form).
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// A parsed body; the first member the reader knows written twice in the manifest or a
// platform entry is remembered, since the JSON value itself keeps only one.
struct ManifestDocument {
  nlohmann::json value;
  std::optional<std::string> duplicate_error;
};

// JSON syntax only: the error is the JSON reader's text.
std::expected<ManifestDocument, std::string> parse_manifest_document(std::string_view body);
// Interprets a parsed document; errors are the manifest's.
std::expected<ReleaseManifest, std::string> read_release_manifest(const ManifestDocument& doc);

// Settings the offer carries from the updater to the download and installation.
struct UpdateSettings {
  // The manifest's whole exchange; for the package only until its answer's head.
  std::optional<std::chrono::milliseconds> request_timeout;
  // The package's body fails only when nothing has arrived for this long.
  std::chrono::milliseconds stall_timeout{30'000};
  // Pauses before the further tries of a package body that broke off, one per try.
  std::vector<std::chrono::milliseconds> retry_pauses{std::chrono::seconds(1), std::chrono::seconds(2),
                                                      std::chrono::seconds(4), std::chrono::seconds(8)};
  bool https_only = true;  // off only where insecure transport is allowed
  bool require_signed_version = false;
  std::string pubkey;
  std::filesystem::path executable_path;
  std::optional<PackageKind> package_kind;
  std::optional<std::filesystem::path> ca_file;  // tests only
  std::string user_agent;
  // Environment lookups (proxies, temporary locations).
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

struct UpdateOffer {
  std::string current_version;
  std::string version;  // canonical, without a leading "v"
  std::optional<PublishedAt> date;
  std::optional<std::string> notes;
  std::string package_url;
  std::string signature;
  std::optional<std::string> zsync_url;  // from the platform entry; the delta road's
  nlohmann::json raw_manifest;
  UpdateSettings settings;
};

// No value: nothing newer. The platform entry is only looked for when the release is newer.
std::expected<std::optional<UpdateOffer>, std::string> decide_update(
    const ReleaseManifest& manifest, const nlohmann::json& raw, const ClientIdentity& identity);

// The three steps above, from body text to decision.
std::expected<std::optional<UpdateOffer>, std::string> judge_manifest(
    std::string_view body, const ClientIdentity& identity);

}  // namespace ew
