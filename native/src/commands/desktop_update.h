#pragma once
// perform_desktop_update: updates the installed client from the chosen Gateway server
// and restarts it, reporting each stage with the "lf-desktop-update" event.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command.h"
#include "update/package_kind.h"

namespace ew {

namespace desktop_update_text {
inline constexpr std::string_view kCommand = "perform_desktop_update";
inline constexpr std::string_view kArgServerUrl = "serverUrl";
inline constexpr std::string_view kEvent = "lf-desktop-update";
inline constexpr std::string_view kManifestPath = "/downloads/api/updater/latest.json";

inline constexpr std::string_view kInvalidServerUrl = "Invalid Gateway server URL";
inline constexpr std::string_view kInvalidManifestUrl = "Invalid updater manifest URL: ";
inline constexpr std::string_view kInitFailed = "Không thể khởi tạo trình cập nhật: ";
inline constexpr std::string_view kAlreadyRunning = "an update is already in progress";
inline constexpr std::string_view kSetupFailed = "Không thể cấu hình trình cập nhật: ";
inline constexpr std::string_view kCheckFailed = "Không thể tải thông tin bản cập nhật: ";
inline constexpr std::string_view kInstallFailed = "Cài đặt tự động thất bại: ";

inline constexpr std::string_view kStateChecking = "checking";
inline constexpr std::string_view kStateUpToDate = "up_to_date";
inline constexpr std::string_view kStateDownloading = "downloading";
inline constexpr std::string_view kStateInstalling = "installing";
inline constexpr std::string_view kStateRestarting = "restarting";

inline constexpr std::string_view kDetailChecking = "Đang kiểm tra gói cập nhật có chữ ký số Ed25519...";
inline constexpr std::string_view kDetailUpToDate = "Ứng dụng đã ở phiên bản mới nhất.";
inline constexpr std::string_view kDetailDownloading = "Đang tải gói cập nhật chính thức...";
inline constexpr std::string_view kDetailInstalling =
    "Đã xác thực chữ ký số. Đang tự động cài đặt bản nâng cấp...";
inline constexpr std::string_view kDetailRestarting = "Cập nhật hoàn tất! Đang tự khởi động lại ứng dụng...";

inline constexpr std::string_view kInstallKind = "desktop-installer";
}  // namespace desktop_update_text

// serverUrl trimmed, trailing "/" removed; refused unless it starts with http:// or https://.
std::expected<std::string, std::string> gateway_base_address(std::string_view server_url);
// The base address + the manifest path, parsed as a URL.
std::expected<std::string, std::string> update_endpoint(std::string_view base_address);
// Reads and checks the call's `serverUrl`: the update endpoint, or the call's own
// refusal (a missing or non-text argument, an address that is not http(s), one
// that does not parse).
std::expected<std::string, std::string> read_update_endpoint(const nlohmann::json& args);

nlohmann::json progress_payload(std::string_view state, std::uint32_t percent,
                                std::uint64_t downloaded, std::uint64_t total,
                                std::string_view detail);

// Progress of one download: only whole-percent changes are reported.
struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint32_t last_percent = 0;
};
// Percentage for `downloaded` of `total`: 3..94, or 50 without a size.
std::uint32_t download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);
// Counts a chunk; yields the "downloading" payload when the percentage went up (a
// package that starts over with another size never sends it back down).
std::optional<nlohmann::json> count_chunk(DownloadProgress& progress, std::uint64_t length,
                                          std::optional<std::uint64_t> total);

// What tests swap out; the defaults are the real ones.
struct DesktopUpdateOptions {
  std::optional<std::filesystem::path> ca_file{};
  std::optional<std::optional<PackageKind>> package_kind{};
  std::optional<std::filesystem::path> executable_path{};  // when APPIMAGE was not set
  std::chrono::milliseconds restart_delay{300};
  // The manifest's whole exchange, and the package's until its head.
  std::chrono::milliseconds request_timeout{180'000};
  // The package body's stall limit and the pauses before its further tries; the
  // updater's own (30 s; 1, 2, 4, 8 s) unless a test shortens them.
  std::optional<std::chrono::milliseconds> stall_timeout{};
  std::optional<std::vector<std::chrono::milliseconds>> retry_pauses{};
};

// One run for an endpoint that read_update_endpoint gave: checking, downloading,
// installing, restarting, answered through `responder`. One at a time is the
// dispatcher's business.
void run_desktop_update(const std::string& endpoint, const Responder& responder, const AppHandle& app,
                        const DesktopUpdateOptions& options);

// The argument read and checked, then the run.
void run_perform_desktop_update(const nlohmann::json& args, const Responder& responder,
                                const AppHandle& app, const DesktopUpdateOptions& options = {});

}  // namespace ew
