#include "shell/desktop/attention.h"

#include <optional>
#include <string>

#include "platform/gobject_ptr.h"
#include "platform/main_loop.h"
#include "shell/desktop/title_count.h"
#include "shell/page_requests/frame_watch.h"
#include "shell/page_requests/official_origins.h"
#include "shell/page_requests/page_permissions.h"

namespace ew {
namespace {

constexpr const char* kLauncherEntryInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kLauncherEntryPath = "/org/emberwick/LauncherEntry";

// The launcher entry's state for the one window: what was sent, what waits for the bus.
struct LauncherEntry {
  GObjectPtr<GDBusConnection> bus;  // the process's shared session bus, kept once it came
  bool asked_for_bus = false;
  std::optional<LauncherBadge> sent;
  std::optional<LauncherBadge> wanted;
};

LauncherEntry& launcher_entry() {
  static auto* entry = new LauncherEntry;
  return *entry;
}

void send_badge() {
  LauncherEntry& entry = launcher_entry();
  if (!entry.bus || !entry.wanted || entry.sent == entry.wanted) return;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(entry.wanted->count));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(entry.wanted->visible));
  GError* raw = nullptr;
  // A desktop without a dock has no listener; the signal then goes nowhere.
  g_dbus_connection_emit_signal(entry.bus.get(), nullptr, kLauncherEntryPath, kLauncherEntryInterface, "Update",
                                g_variant_new("(sa{sv})", std::string(kLauncherEntryApp).c_str(), &properties),
                                &raw);
  GErrorPtr error(raw);
  if (!error) entry.sent = entry.wanted;
}

void want_badge(LauncherBadge badge) {
  LauncherEntry& entry = launcher_entry();
  entry.wanted = badge;
  if (!entry.asked_for_bus) {
    entry.asked_for_bus = true;
    // Without a session bus there is no launcher to tell.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr,
              [](GObject*, GAsyncResult* result, gpointer) {
                GError* raw = nullptr;
                GDBusConnection* bus = g_bus_get_finish(result, &raw);
                GErrorPtr error(raw);
                if (!bus) return;
                launcher_entry().bus.reset(bus);
                send_badge();
              },
              nullptr);
  }
  send_badge();
}

void title_changed(WebKitWebView* view, const std::string& page_uri) {
  const char* title = webkit_web_view_get_title(view);
  const bool official = classify_page(page_uri, official_server_origins()) == PageKind::Official;
  want_badge(launcher_badge(title ? title : "", official));
}

}  // namespace

void watch_attention(GtkWindow* window, WebKitWebView* view) {
  connect_signal<std::function<gboolean(WebKitWebView*, WebKitNotification*)>, WebKitWebView*, WebKitNotification*>(
      view, "show-notification", [window](WebKitWebView* v, WebKitNotification*) -> gboolean {
        const PageKind page = classify_page(committed_page_uri(v), official_server_origins());
        // The same pages whose notifications reach the desktop.
        if (decide_permission(PageRequest::Notifications, page) == PermissionVerdict::Grant &&
            !gtk_window_is_active(window)) {
          gtk_window_set_urgency_hint(window, TRUE);
        }
        return FALSE;
      });
  connect_signal<std::function<void(GtkWindow*, GParamSpec*)>, GtkWindow*, GParamSpec*>(
      window, "notify::is-active", [](GtkWindow* w, GParamSpec*) {
        if (gtk_window_is_active(w)) gtk_window_set_urgency_hint(w, FALSE);
      });
  connect_signal<std::function<void(WebKitWebView*, GParamSpec*)>, WebKitWebView*, GParamSpec*>(
      view, "notify::title", [](WebKitWebView* v, GParamSpec*) { title_changed(v, committed_page_uri(v)); });
  // Another page may keep the title and still not be official.
  connect_signal<std::function<void(WebKitWebView*, WebKitLoadEvent)>, WebKitWebView*, WebKitLoadEvent>(
      view, "load-changed", [](WebKitWebView* v, WebKitLoadEvent event) {
        // At the commit the view's address is the committed page's.
        const char* uri = webkit_web_view_get_uri(v);
        if (event == WEBKIT_LOAD_COMMITTED) title_changed(v, uri ? uri : "");
      });
}

}  // namespace ew
