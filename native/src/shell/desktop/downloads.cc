/*
 * Ties WebKit's download signals and the view's input events to the press and burst rules. Presses
 * are recorded as they arrive and used up when a download asks to start, so the view must be
 * watched before its downloads are judged. When a download ends, its notice is either shown at
 * once or held, and a held one sets a timer that later shows the summary. Presses and burst state
 * are single process-wide objects used without locks, so everything here belongs on the main
 * thread.
 */
#include "shell/desktop/downloads.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop_open/folder_open.h"
#include "platform/gobject_ptr.h"
#include "platform/main_loop.h"
#include "shell/desktop/desktop_notifications.h"
#include "shell/desktop/download_name.h"
#include "shell/page_requests/frame_watch.h"
#include "shell/page_requests/official_origins.h"

namespace ew {
namespace {

DownloadGestures& download_gestures() {
  // Never deleted, so it outlasts static destruction at exit.
  static auto* gestures = new DownloadGestures;
  return *gestures;
}

struct BurstState {
  DownloadNotices notices;
  bool timer_set = false;
  std::filesystem::path last_file;  // the summary's click opens its folder
};

BurstState& burst() {
  static auto* state = new BurstState;
  return *state;
}

void tell_summary_when_due() {
  BurstState& b = burst();
  const auto due = b.notices.summary_due();
  // One timer at a time: later ends in a burst only move the due time, which the pending timer
  // checks when it fires.
  if (!due || b.timer_set) return;
  b.timer_set = true;
  // Rounded up so that the timer does not fire a fraction before the due time, when the summary
  // would still be refused.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - DownloadClock::now());
  run_on_main_after(std::max(wait, std::chrono::milliseconds(0)), [] {
    BurstState& state = burst();
    // Cleared first, or the call at the end could not set the next timer.
    state.timer_set = false;
    if (const std::size_t files = state.notices.take_summary(DownloadClock::now())) {
      std::function<void()> activate;
      // The path is copied because last_file may name a newer file by the time of the click.
      if (!state.last_file.empty()) activate = [path = state.last_file] { (void)open_containing_folder(path); };
      show_client_notification(download_summary_title(files), "", std::move(activate));
    }
    // The burst went on meanwhile: the summary waits for its end.
    tell_summary_when_due();
  });
}

// The file the download writes to, once the destination is decided.
std::filesystem::path destination_path(WebKitDownload* download) {
  const char* uri = webkit_download_get_destination(download);
  // A destination that is unset or not a file address gives an empty path, which callers take as
  // "no folder to open".
  GCharPtr path(uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr);
  return path ? std::filesystem::path(path.get()) : std::filesystem::path();
}

std::string name_of(WebKitDownload* download, const std::filesystem::path& path) {
  // The display form is valid UTF-8 even if the name on disk is not, so it is for showing and not
  // for opening the file.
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
  // A cancelled download leaves here, before it can take a place in the burst window.
  if (!note) return;
  // Set before the burst check, so that a held file can be the one whose folder the summary opens.
  if (end == DownloadEnd::Finished && !path.empty()) burst().last_file = path;
  if (!burst().notices.ended(end == DownloadEnd::Finished, DownloadClock::now())) {
    tell_summary_when_due();
    return;
  }
  std::function<void()> activate;
  if (note->opens_folder && !path.empty()) activate = [path] { (void)open_containing_folder(path); };
  show_client_notification(note->title, note->body, std::move(activate));
}

}  // namespace

void watch_download_presses(WebKitWebView* view) {
  // Input the window hands to the page: no page script can make these.
  connect_signal<std::function<gboolean(GtkWidget*, GdkEventButton*)>, GtkWidget*, GdkEventButton*>(
      GTK_WIDGET(view), "button-press-event", [](GtkWidget*, GdkEventButton* event) -> gboolean {
        // GTK sends a double click as two plain presses plus a GDK_2BUTTON_PRESS; counting that
        // too would make three presses of two.
        if (event->type == GDK_BUTTON_PRESS) download_gestures().pressed(DownloadClock::now());
        // FALSE lets the event go on to the page.
        return FALSE;
      });
  connect_signal<std::function<gboolean(GtkWidget*, GdkEventKey*)>, GtkWidget*, GdkEventKey*>(
      GTK_WIDGET(view), "key-press-event", [](GtkWidget*, GdkEventKey*) -> gboolean {
        download_gestures().pressed(DownloadClock::now());
        return FALSE;
      });
}

bool admit_download(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  // Every download a page starts names its view; one that does not is held to the same rule.
  const PageKind page = view ? classify_page(committed_page_uri(view), official_server_origins()) : PageKind::Other;
  if (download_gestures().admit(page, DownloadClock::now())) return true;
  // WebKit reports this as cancelled by the user, so an end handler on this download tells the
  // desktop nothing.
  webkit_download_cancel(download);
  return false;
}

void announce_download_end(WebKitDownload* download) {
  // The engine reports a failure and then, for the same download, "finished".
  auto failed = std::make_shared<bool>(false);
  connect_signal<std::function<void(WebKitDownload*, GError*)>, WebKitDownload*, GError*>(
      download, "failed", [failed](WebKitDownload* d, GError* error) {
        *failed = true;
        // A null error does not match, so it counts as a failure without a reason.
        bool cancelled = g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
        tell_desktop(d, cancelled ? DownloadEnd::Cancelled : DownloadEnd::Failed, error ? error->message : nullptr);
      });
  connect_signal<std::function<void(WebKitDownload*)>, WebKitDownload*>(
      download, "finished", [failed](WebKitDownload* d) {
        // The flag is shared by both handlers of this download, so a failure is not also told as a
        // finished file.
        if (!*failed) tell_desktop(d, DownloadEnd::Finished, nullptr);
      });
}

}  // namespace ew
