/*
 * Asks the configured endpoints for a release manifest, decides whether it offers something newer,
 * and takes an offer through download, signature check and installation. UpdaterBuilder gathers
 * the options and build() turns them into an Updater, which holds the endpoints, the client
 * identity and the request settings. check() fills endpoint placeholders from that identity and
 * copies the settings into the offer. download_and_install() works from the offer's copy, not from
 * the Updater's own. Both turn exceptions into error text.
 */
#include "update/updater.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <glib.h>

#include "platform/environment.h"
#include "platform/executable_path.h"
#include "platform/failure.h"
#include "platform/gobject_ptr.h"
#include "update/install/install.h"
#include "update/package_stream.h"
#include "update/signature.h"
#include "update/zsync_delta.h"

namespace ew {
namespace {

using json = nlohmann::json;
using Getenv = std::function<std::optional<std::string>(const std::string&)>;

// The search resumes after the inserted text, so a value that contains `from` is not expanded
// again. `from` must not be empty, since an empty pattern matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

// One refused address fails the whole list. The result holds the parser's text of each address,
// not the caller's spelling.
std::expected<std::vector<std::string>, std::string> validate_endpoints(
    const std::vector<std::string>& endpoints, bool allow_insecure_transport) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) {
    auto url = parse_url(e);
    if (!url) return std::unexpected(url.error());
    if (!allow_insecure_transport && url->scheme != "https") {
      return std::unexpected(std::string(updater_text::kInsecureEndpoint));
    }
    out.push_back(url->text);
  }
  return out;
}

std::expected<void, std::string> check_updater_settings(const UpdaterSettings& settings) {
  for (const auto& e : settings.endpoints) {
    GError* raw_error = nullptr;
    GUriPtr uri(g_uri_parse(e.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED),
                            &raw_error));
    GErrorPtr error(raw_error);
    if (!uri) return std::unexpected(std::string(error ? error->message : "invalid URL"));
    if (!settings.insecure_transport && g_ascii_strcasecmp(g_uri_get_scheme(uri.get()), "https") != 0) {
      return std::unexpected(std::string(updater_text::kInsecureEndpoint));
    }
  }
  return {};
}

std::string escape_version_for_url(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : version) {
    // Where char is signed, a byte such as 0xC3 would be negative and index kHex out of range. As
    // unsigned it gives "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '+' || c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Runs two passes over a copy, the encoded spelling first. With arch x86_64 and version 1.2.0+7,
// "/%7B%7Barch%7D%7D?v={{current_version}}" becomes "/x86_64?v=1.2.0%2B7". Only the version is
// escaped here; the other values go in as they are.
std::string substitute_placeholders(std::string_view url, const ClientIdentity& identity) {
  std::string out(url);
  std::string version = escape_version_for_url(to_string(identity.current_version));
  const std::pair<std::string_view, std::string_view> names[] = {
      {"current_version", version},
      {"target", identity.target},
      {"arch", identity.arch},
      {"bundle_type", identity.bundle_word},
  };
  // The URL parser may have percent-encoded the braces in the path; the query keeps them.
  for (const auto& [name, value] : names) {
    replace_all(out, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  for (const auto& [name, value] : names) {
    replace_all(out, "{{" + std::string(name) + "}}", value);
  }
  return out;
}

std::expected<void, std::string> UpdaterBuilder::endpoints(const std::vector<std::string>& endpoints) {
  auto valid = validate_endpoints(endpoints, settings_.insecure_transport);
  if (!valid) return std::unexpected(valid.error());
  settings_.endpoints = std::move(*valid);
  return {};
}

UpdaterBuilder& UpdaterBuilder::request_timeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  return *this;
}
UpdaterBuilder& UpdaterBuilder::stall_timeout(std::chrono::milliseconds timeout) {
  stall_timeout_ = timeout;
  return *this;
}
UpdaterBuilder& UpdaterBuilder::retry_pauses(std::vector<std::chrono::milliseconds> pauses) {
  retry_pauses_ = std::move(pauses);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::executable_path(std::filesystem::path path) {
  executable_path_ = std::move(path);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::ca_file(std::filesystem::path path) {
  ca_file_ = std::move(path);
  return *this;
}
// The field is an optional inside an optional. Calling this with no value records "no package
// kind" as the answer, while not calling it makes build() read the marker.
UpdaterBuilder& UpdaterBuilder::package_kind(std::optional<PackageKind> kind) {
  package_kind_ = kind;
  return *this;
}
UpdaterBuilder& UpdaterBuilder::getenv(Getenv lookup) {
  getenv_ = std::move(lookup);
  return *this;
}

// Copies from the builder without changing it, so it can be called again. It needs at least one
// endpoint and a version that parses as semver.
std::expected<Updater, std::string> UpdaterBuilder::build() const {
  if (settings_.endpoints.empty()) return std::unexpected(std::string(updater_text::kNoEndpoints));
  auto current = parse_semver(current_version_);
  if (!current) return std::unexpected(current.error());

  Updater u;
  u.endpoints_ = settings_.endpoints;
  UpdateSettings& s = u.settings_;
  if (executable_path_) {
    s.executable_path = *executable_path_;
  } else {
    const auto& exe = running_executable_path();
    if (!exe) return std::unexpected(exe.error());
    s.executable_path = *exe;
  }
  s.package_kind = package_kind_ ? *package_kind_ : read_package_kind();
  s.request_timeout = timeout_;
  if (stall_timeout_) s.stall_timeout = *stall_timeout_;
  if (retry_pauses_) s.retry_pauses = *retry_pauses_;
  s.https_only = !settings_.insecure_transport;
  s.pubkey = settings_.pubkey;
  s.require_signed_version = settings_.require_signed_version;
  s.ca_file = ca_file_;
  s.user_agent = std::string(updater_text::kUserAgentProduct) + to_string(*current);
  s.getenv = getenv_ ? getenv_ : Getenv(environment_variable);

  u.identity_.current_version = *current;
  u.identity_.bundle_word = bundle_word(s.package_kind);
  return u;
}

namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::expected<std::optional<UpdateOffer>, std::string> Updater::check() const {
  try {
    return check_endpoints();
  } catch (...) {
    return std::unexpected(describe_exception(std::current_exception()));
  }
}

// Tries the endpoints in order until one settles the matter. A request that fails before its head,
// an oversized answer, a status outside 2xx or a refused manifest moves on to the next. An
// unparsable address, a body that breaks off or a document that does not parse ends the check at
// once.
std::expected<std::optional<UpdateOffer>, std::string> Updater::check_endpoints() const {
  std::optional<std::string> last_error;
  std::optional<ReleaseManifest> manifest;
  nlohmann::json raw;

  for (const auto& endpoint : endpoints_) {
    auto url = parse_url(substitute_placeholders(endpoint, identity_));
    if (!url) return std::unexpected(url.error());

    std::string body;
    bool too_large = false;
    auto head = http_get(
        update_request(settings_, url->text, updater_text::kManifestAccept),
        [&too_large](const HttpResponseHead& h) {
          if (!is_success(h.status) || h.status == 204) return false;
          too_large = h.content_length > updater_text::kMaxManifestBytes;
          return !too_large;
        },
        [&](std::span<const std::uint8_t> chunk) {
          // Read up to the bound and no further: an endless answer costs 1 MiB, not all memory.
          if (body.size() + chunk.size() > updater_text::kMaxManifestBytes) {
            // The chunk that would cross the bound is not appended: with 1,048,000 bytes held,
            // 1,000 more would make 1,049,000, above 1,048,576. A body of exactly 1,048,576 bytes
            // still passes.
            too_large = true;
            return false;
          }
          body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
          return true;
        });
    if (!head) {
      // A body that broke off after the head is not worth another endpoint.
      if (head.error().after_head) return std::unexpected(head.error().message);
      last_error = head.error().message;
      continue;
    }
    if (too_large) {
      last_error = std::string(updater_text::kManifestTooLarge);
      continue;
    }
    // Leaves `last_error` alone. If one endpoint could not be reached and the next answers 404,
    // the first one's error is reported; if all answer 404, kNoValidRelease is.
    if (!is_success(head->status)) continue;
    // The server's word that there is no update; it ends the search even when an earlier endpoint
    // failed.
    if (head->status == 204) return std::nullopt;

    auto doc = parse_manifest_document(body);
    if (!doc) return std::unexpected(doc.error());
    auto read = read_release_manifest(*doc);
    if (!read) {
      last_error = read.error();
      continue;
    }
    // Clears what an earlier endpoint left behind, or the check after the loop would report that
    // failure despite a good manifest.
    last_error.reset();
    manifest = std::move(*read);
    raw = std::move(doc->value);
    break;
  }

  if (last_error) return std::unexpected(*last_error);
  if (!manifest) return std::unexpected(std::string(updater_text::kNoValidRelease));

  auto decision = decide_update(*manifest, raw, identity_);
  if (!decision) return std::unexpected(decision.error());
  if (*decision) (*decision)->settings = settings_;
  return decision;
}

// Tries the delta where it applies, then the whole package, both through the same `verify`. A
// delta that fails to rebuild or to verify falls through to the full download, but once one
// verifies, the result of its installation is final.
std::expected<void, std::string> Updater::download_and_install(
    const UpdateOffer& offer, const ChunkCallback& on_chunk,
    const VerifiedCallback& on_verified) const {
  try {
    const UpdateSettings& s = offer.settings;
    // Nothing reads the staged file before its signature holds.
    auto verify = [&](const DownloadedPackage& package) {
      const StagedContent content{package.file ? package.file->fd() : -1, package.size, package.digest};
      return verify_staged_signature(content, offer.signature, s.pubkey, offer.version, s.require_signed_version);
    };
    DeltaProgress progress(on_chunk);
    if (delta_applies(offer)) {
      auto rebuilt = download_by_delta(offer, [&](std::size_t n, std::optional<std::uint64_t> total) {
        progress.delta(n, total.value_or(0));
      });
      // A failed rebuild and a failed signature check end up in the same `verified`, so both take
      // the fallback below.
      auto verified = rebuilt ? verify(rebuilt->package) : std::unexpected(rebuilt.error());
      if (verified) {
        on_verified();
        return install_staged(*rebuilt->package.file, install_options(s));
      }
      // A stale or damaged control file costs only the bytes it fetched.
      std::fprintf(stderr, "emberwick: %.*s%s\n", static_cast<int>(zsync_delta_text::kFallbackLog.size()),
                   zsync_delta_text::kFallbackLog.data(), verified.error().c_str());
    }
    auto package = download_package(offer, [&](std::size_t n, std::optional<std::uint64_t> total) {
      progress.full(n, total);
    });
    if (!package) return std::unexpected(package.error());
    // Neither kept nor hashed (a legacy signature and nowhere to stage): nothing to check.
    if (!package->file && !package->digest) return std::unexpected(*package->unstaged);
    auto verified = verify(*package);
    if (!verified) return std::unexpected(verified.error());
    // Runs once the signature holds, even if the package could not be staged; the staging error is
    // returned after it.
    on_verified();
    // The installation's first step needs a location, and none could be made.
    if (package->unstaged) return std::unexpected(*package->unstaged);
    // Reached only when `unstaged` is empty; download_package must have left a file in that case,
    // as it is dereferenced here.
    return install_staged(*package->file, install_options(s));
  } catch (...) {
    return std::unexpected(describe_exception(std::current_exception()));
  }
}

}  // namespace ew
