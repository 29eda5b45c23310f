#include "shell/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "build_inputs.h"
#include "platform/gobject_ptr.h"
#include "platform/main_loop.h"
#include "platform/private_dir.h"
#include "shell/desktop/desktop_notifications.h"
#include "shell/page_recovery.h"
#include "shell/page_requests/frame_watch.h"

namespace ew {

// ---- site data and cookies ----

constexpr std::string_view kEphemeralRunTitle = "Emberwick không thể lưu phiên đăng nhập";

GObjectPtr<WebKitWebsiteDataManager> private_website_data_manager() {
  // The engine's own defaults for the program, named here so that the places
  // checked are the places used.
  const std::filesystem::path data = std::filesystem::path(g_get_user_data_dir()) / g_get_prgname();
  const std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) / g_get_prgname();
  for (const auto& dir : {data, cache}) {
    if (auto secured = secure_private_directory(dir); !secured) {
      std::fprintf(stderr, "emberwick: %s; cookies and site data are kept in memory for this run\n",
                   secured.error().c_str());
      // Said on screen too, once the main loop runs: the user is signed out at every start.
      run_on_main([why = secured.error()] { show_client_notification(std::string(kEphemeralRunTitle), why, {}); });
      return GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
    }
  }
  return GObjectPtr<WebKitWebsiteDataManager>(WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory",
                   cache.c_str(), nullptr)));
}

std::expected<std::filesystem::path, std::string> keep_cookies(WebKitWebContext* context) {
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
  if (!data || webkit_website_data_manager_is_ephemeral(data)) return std::unexpected("no persistent data directory");
  const gchar* base = webkit_website_data_manager_get_base_data_directory(data);
  if (!base) return std::unexpected("no persistent data directory");
  // Made the user's only by private_website_data_manager().
  std::filesystem::path file = std::filesystem::path(base) / "cookies.sqlite";
  // Made here, so that it is the user's only from the first byte on.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(file.string() + ": " + std::strerror(errno));
  int mode_set = fchmod(fd, 0600);
  int saved = errno;
  close(fd);
  if (mode_set != 0) return std::unexpected(file.string() + ": " + std::strerror(saved));
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data), file.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return file;
}

// ---- the page ----

namespace {

struct PageWatch {
  const std::vector<std::string>& official = official_server_origins();
  std::function<bool()> update_running;
  RecoveryState state;
  guint pending = 0;  // the main-loop source of a load not yet made
  GWeakRef view;

  ~PageWatch() {
    if (pending) g_source_remove(pending);
    g_weak_ref_clear(&view);
  }
};

struct PendingLoad {
  PageWatch* watch;
  std::string url;
};

// Loads from a main-loop source, never inside the engine's own signal.
void load_later(PageWatch* watch, std::string url, std::chrono::milliseconds delay) {
  if (watch->pending) g_source_remove(watch->pending);
  watch->pending = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        auto* load = static_cast<PendingLoad*>(data);
        load->watch->pending = 0;
        GObjectPtr<WebKitWebView> view(static_cast<WebKitWebView*>(g_weak_ref_get(&load->watch->view)));
        if (view) load_own_page(view.get(), load->url);
        return G_SOURCE_REMOVE;
      },
      new PendingLoad{watch, std::move(url)}, [](gpointer data) { delete static_cast<PendingLoad*>(data); });
}

ProcessEnd process_end_of(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return ProcessEnd::Crashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return ProcessEnd::ExceededMemoryLimit;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return ProcessEnd::TerminatedByClient;
  }
  return ProcessEnd::Crashed;
}

LoadFailure load_failure_of(const GError* error) {
  if (!error) return LoadFailure::Network;
  if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) {
    return LoadFailure::Cancelled;
  }
  // GIO's own "Operation was cancelled" comes from the network layer, not from a stop by
  // the user or the page (the engine reports those as its own cancel). A navigation to a
  // server whose certificate fails sometimes ends so, and the engine would leave its
  // error page standing at the failing address.
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) return LoadFailure::Network;
  if (error->domain == WEBKIT_POLICY_ERROR) {
    return error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE ? LoadFailure::InterruptedByPolicy
                                                                                      : LoadFailure::OtherPolicy;
  }
  return LoadFailure::Network;
}

const char* uri_or_empty(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

}  // namespace

void watch_page(WebKitWebView* view, std::function<bool()> update_running) {
  auto* watch = new PageWatch;
  watch->update_running = std::move(update_running);
  g_weak_ref_init(&watch->view, view);
  g_object_set_data_full(G_OBJECT(view), "emberwick-page-watch", watch,
                         [](gpointer data) { delete static_cast<PageWatch*>(data); });

  connect_signal<std::function<void(WebKitWebView*, WebKitWebProcessTerminationReason)>, WebKitWebView*,
                 WebKitWebProcessTerminationReason>(
      view, "web-process-terminated", [watch](WebKitWebView* v, WebKitWebProcessTerminationReason reason) {
        const char* uri = uri_or_empty(v);
        bool updating = watch->update_running && watch->update_running();
        RecoveryStep step = after_process_end(watch->state, process_end_of(reason),
                                              classify_page(uri, watch->official), uri, RecoveryClock::now(), updating);
        watch->state = std::move(step.state);
        if (step.load) load_later(watch, std::move(*step.load), step.delay);
      });

  connect_signal<std::function<void(WebKitWebView*, WebKitLoadEvent)>, WebKitWebView*, WebKitLoadEvent>(
      view, "load-changed", [watch](WebKitWebView* v, WebKitLoadEvent event) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        watch->state = after_commit(watch->state, classify_page(uri_or_empty(v), watch->official));
      });

  // Only the main frame's loads are reported here.
  connect_signal<std::function<gboolean(WebKitWebView*, WebKitLoadEvent, gchar*, GError*)>, WebKitWebView*,
                 WebKitLoadEvent, gchar*, GError*>(
      view, "load-failed", [watch](WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error) -> gboolean {
        auto target = after_failed_load(classify_page(failing_uri ? failing_uri : "", watch->official),
                                        load_failure_of(error));
        if (!target) return FALSE;
        load_later(watch, std::move(*target), std::chrono::milliseconds(0));
        return TRUE;
      });

  connect_signal<std::function<gboolean(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags)>,
                 WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags>(
      view, "load-failed-with-tls-errors",
      [watch](WebKitWebView*, gchar* failing_uri, GTlsCertificate*, GTlsCertificateFlags) -> gboolean {
        auto target =
            after_failed_load(classify_page(failing_uri ? failing_uri : "", watch->official), LoadFailure::Network);
        if (!target) return FALSE;
        load_later(watch, std::move(*target), std::chrono::milliseconds(0));
        return TRUE;
      });
}

}  // namespace ew
