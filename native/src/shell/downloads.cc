#include "shell/downloads.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop_open/folder_open.h"
#include "platform/gobject_ptr.h"
#include "platform/main_loop.h"
#include "shell/desktop_notifications.h"
#include "shell/download_name.h"

namespace ew {
namespace {

// The file the download writes to, once the destination is decided.
std::filesystem::path destination_path(WebKitDownload* download) {
  const char* uri = webkit_download_get_destination(download);
  GCharPtr path(uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr);
  return path ? std::filesystem::path(path.get()) : std::filesystem::path();
}

std::string name_of(WebKitDownload* download, const std::filesystem::path& path) {
  GCharPtr shown(path.empty() ? nullptr : g_filename_display_basename(path.c_str()));
  WebKitURIResponse* response = webkit_download_get_response(download);
  const char* suggested = response ? webkit_uri_response_get_suggested_filename(response) : nullptr;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return download_display_name(shown ? shown.get() : "", suggested ? suggested : "", uri ? uri : "");
}

void tell_desktop(WebKitDownload* download, DownloadEnd end, const char* reason) {
  std::filesystem::path path = destination_path(download);
  auto note = download_note(end, name_of(download, path), reason ? reason : "");
  if (!note) return;
  std::function<void()> activate;
  if (note->opens_folder && !path.empty()) activate = [path] { (void)open_containing_folder(path); };
  show_client_notification(note->title, note->body, std::move(activate));
}

}  // namespace

void announce_download_end(WebKitDownload* download) {
  // The engine reports a failure and then, for the same download, "finished".
  auto failed = std::make_shared<bool>(false);
  connect_signal<std::function<void(WebKitDownload*, GError*)>, WebKitDownload*, GError*>(
      download, "failed", [failed](WebKitDownload* d, GError* error) {
        *failed = true;
        bool cancelled = g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
        tell_desktop(d, cancelled ? DownloadEnd::Cancelled : DownloadEnd::Failed, error ? error->message : nullptr);
      });
  connect_signal<std::function<void(WebKitDownload*)>, WebKitDownload*>(
      download, "finished", [failed](WebKitDownload* d) {
        if (!*failed) tell_desktop(d, DownloadEnd::Finished, nullptr);
      });
}

}  // namespace ew
