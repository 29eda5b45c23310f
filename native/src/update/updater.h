#pragma once
// The update check and the download-install step, built from the updater section of
// the built-in settings plus the caller's options.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/http_client.h"
#include "update/manifest.h"
#include "update/package_download.h"
#include "update/package_kind.h"
#include "update/signature.h"
#include "updater_settings.h"

namespace ew {

namespace updater_text {
inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kUserAgentProduct = "emberwick-updater/";
inline constexpr std::string_view kManifestAccept = "application/json";
inline constexpr std::string_view kManifestTooLarge = "release manifest larger than 1 MiB";
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
}  // namespace updater_text

// The setup step's check of the built-in settings: every endpoint is an absolute
// URL (GLib's parser, so libcurl stays unloaded until the first update request)
// and uses https unless insecure transport is allowed.
std::expected<void, std::string> check_updater_settings(const UpdaterSettings& settings);

// Parses each address and, unless insecure transport is allowed, requires https.
std::expected<std::vector<std::string>, std::string> validate_endpoints(
    const std::vector<std::string>& endpoints, bool allow_insecure_transport);

// "1.2.0+7" -> "1.2.0%2B7": control bytes, "+" and bytes from 0x80 up escaped.
std::string escape_version_for_url(std::string_view version);
// Substitutes the placeholders, in both their raw and percent-encoded spellings.
std::string substitute_placeholders(std::string_view url, const ClientIdentity& identity);

using VerifiedCallback = std::function<void()>;

class Updater {
 public:
  // Fetches the manifest from each endpoint in turn; no value: nothing newer.
  // An exception below (an allocation failure above all) ends the check with its text.
  std::expected<std::optional<UpdateOffer>, std::string> check() const;

  // Downloads the offered package to its staging file, verifies it, calls on_verified,
  // installs it, in that order: a staging location that cannot be had is reported
  // where the installation would meet it, after the signature check. An AppImage
  // with a control file is first rebuilt from its changed blocks; any failure there
  // leaves the whole download to do. An exception from a callback or below ends the
  // attempt with its text.
  std::expected<void, std::string> download_and_install(const UpdateOffer& offer,
                                                        const ChunkCallback& on_chunk,
                                                        const VerifiedCallback& on_verified) const;

 private:
  friend class UpdaterBuilder;
  Updater() = default;
  std::expected<std::optional<UpdateOffer>, std::string> check_endpoints() const;
  std::vector<std::string> endpoints_;
  ClientIdentity identity_;
  UpdateSettings settings_;
};

class UpdaterBuilder {
 public:
  // The endpoints of `settings` are taken as given; endpoints() checks a new list.
  UpdaterBuilder(UpdaterSettings settings, std::string current_version)
      : settings_(std::move(settings)), current_version_(std::move(current_version)) {}

  // Replaces the endpoint list; refused addresses leave the list as it was.
  std::expected<void, std::string> endpoints(const std::vector<std::string>& endpoints);
  UpdaterBuilder& request_timeout(std::chrono::milliseconds timeout);
  // The package's stall limit and the pauses before its further tries (tests shorten them).
  UpdaterBuilder& stall_timeout(std::chrono::milliseconds timeout);
  UpdaterBuilder& retry_pauses(std::vector<std::chrono::milliseconds> pauses);
  UpdaterBuilder& executable_path(std::filesystem::path path);
  // Tests only: trust this CA file instead of the system's store.
  UpdaterBuilder& ca_file(std::filesystem::path path);
  // Defaults to the marker of the running executable.
  UpdaterBuilder& package_kind(std::optional<PackageKind> kind);
  // Environment lookups of the HTTP client and the installation; the process's by default.
  UpdaterBuilder& getenv(std::function<std::optional<std::string>(const std::string&)> lookup);

  std::expected<Updater, std::string> build() const;

 private:
  UpdaterSettings settings_;
  std::string current_version_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::chrono::milliseconds> stall_timeout_;
  std::optional<std::vector<std::chrono::milliseconds>> retry_pauses_;
  std::optional<std::filesystem::path> executable_path_;
  std::optional<std::filesystem::path> ca_file_;
  std::optional<std::optional<PackageKind>> package_kind_;
  std::function<std::optional<std::string>(const std::string&)> getenv_;
};

}  // namespace ew
