#include "commands/desktop_update.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "commands/args.h"
#include "platform/failure.h"
#include "platform/text.h"
#include "update/http_client.h"
#include "update/updater.h"

namespace ew {
namespace {

namespace t = desktop_update_text;

void send(const AppHandle& app, const nlohmann::json& payload) {
  if (!app.emit) return;
  try {
    app.emit(std::string(t::kEvent), payload);
  } catch (...) {
    // Undeliverable progress never changes the run.
  }
}

std::string with_lead(std::string_view lead, const std::string& detail) {
  return std::string(lead) + detail;
}

void schedule_restart(const AppHandle& app, std::chrono::milliseconds delay) {
  auto restart = app.request_restart;
  if (!restart) return;
  // A restart that throws is logged; the answer has been handed over already.
  auto guarded = [restart] {
    try {
      restart();
    } catch (...) {
      log_exception("restart", std::current_exception());
    }
  };
  if (app.run_after) {
    app.run_after(delay, guarded);
  } else {
    guarded();
  }
}

}  // namespace

std::expected<std::string, std::string> gateway_base_address(std::string_view server_url) {
  std::string_view base = trim_unicode_whitespace(server_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty() || !(base.starts_with("http://") || base.starts_with("https://"))) {
    return std::unexpected(std::string(t::kInvalidServerUrl));
  }
  return std::string(base);
}

std::expected<std::string, std::string> update_endpoint(std::string_view base_address) {
  // Plain concatenation: a path in the server address stays in front of ours.
  auto url = parse_url(std::string(base_address) + std::string(t::kManifestPath));
  if (!url) return std::unexpected(with_lead(t::kInvalidManifestUrl, url.error()));
  return url->text;
}

nlohmann::json progress_payload(std::string_view state, std::uint32_t percent,
                                std::uint64_t downloaded, std::uint64_t total,
                                std::string_view detail) {
  return nlohmann::json{{"state", state},
                        {"percent", percent},
                        {"downloadedBytes", downloaded},
                        {"totalBytes", total},
                        {"detail", detail}};
}

std::uint32_t download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return 50;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t scaled = downloaded > kMax / 94 ? kMax : downloaded * 94;
  std::uint64_t p = scaled / *total;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(p, 3, 94));
}

std::optional<nlohmann::json> count_chunk(DownloadProgress& progress, std::uint64_t length,
                                          std::optional<std::uint64_t> total) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  progress.downloaded = length > kMax - progress.downloaded ? kMax : progress.downloaded + length;
  std::uint32_t p = download_percent(progress.downloaded, total);
  if (p <= progress.last_percent) return std::nullopt;
  progress.last_percent = p;
  return progress_payload(t::kStateDownloading, p, progress.downloaded, total.value_or(0),
                          t::kDetailDownloading);
}

std::expected<std::string, std::string> read_update_endpoint(const nlohmann::json& args) {
  auto server_url = read_text_arg(args, t::kCommand, t::kArgServerUrl);
  if (!server_url) return std::unexpected(server_url.error());
  auto base = gateway_base_address(*server_url);
  if (!base) return std::unexpected(base.error());
  return update_endpoint(*base);
}

void run_perform_desktop_update(const nlohmann::json& args, const Responder& responder,
                                const AppHandle& app, const DesktopUpdateOptions& options) {
  auto endpoint = read_update_endpoint(args);
  if (!endpoint) return responder.reject(endpoint.error());
  run_desktop_update(*endpoint, responder, app, options);
}

void run_desktop_update(const std::string& endpoint, const Responder& responder, const AppHandle& app,
                        const DesktopUpdateOptions& options) {
  send(app, progress_payload(t::kStateChecking, 2, 0, 0, t::kDetailChecking));

  if (auto checked = check_updater_settings(app.updater); !checked) {
    return responder.reject(with_lead(t::kSetupFailed, checked.error()));
  }
  UpdaterBuilder builder(app.updater, app.current_version);
  builder.request_timeout(options.request_timeout);
  if (options.stall_timeout) builder.stall_timeout(*options.stall_timeout);
  if (options.retry_pauses) builder.retry_pauses(*options.retry_pauses);
  if (app.appimage) {
    builder.executable_path(*app.appimage);
  } else if (options.executable_path) {
    builder.executable_path(*options.executable_path);
  }
  if (options.ca_file) builder.ca_file(*options.ca_file);
  if (options.package_kind) builder.package_kind(*options.package_kind);
  if (auto r = builder.endpoints({endpoint}); !r) {
    return responder.reject(with_lead(t::kInitFailed, r.error()));
  }
  auto updater = builder.build();
  if (!updater) return responder.reject(with_lead(t::kSetupFailed, updater.error()));

  auto offer = updater->check();
  if (!offer) return responder.reject(with_lead(t::kCheckFailed, offer.error()));
  if (!*offer) {
    send(app, progress_payload(t::kStateUpToDate, 100, 0, 0, t::kDetailUpToDate));
    return responder.resolve(nlohmann::json{{"updated", false}, {"reason", t::kStateUpToDate}});
  }

  std::string version = (*offer)->version;
  DownloadProgress progress;
  auto installed = updater->download_and_install(
      **offer,
      [&](std::size_t length, std::optional<std::uint64_t> total) {
        if (auto payload = count_chunk(progress, length, total)) send(app, *payload);
      },
      [&] { send(app, progress_payload(t::kStateInstalling, 97, 0, 0, t::kDetailInstalling)); });
  if (!installed) return responder.reject(with_lead(t::kInstallFailed, installed.error()));

  send(app, progress_payload(t::kStateRestarting, 100, 0, 0, t::kDetailRestarting));
  // The answer must be on its way before the restart ends the process.
  responder.resolve(nlohmann::json{
      {"updated", true}, {"version", version}, {"installKind", t::kInstallKind}});
  if (app.updated_to) app.updated_to(version);
  schedule_restart(app, options.restart_delay);
}

}  // namespace ew
