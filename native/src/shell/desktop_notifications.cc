/*
 * Shows notifications through the session bus and routes clicks and closings back to their source.
 * Startup fetches the bus asynchronously, then subscribes to the service's signals and asks for
 * its capabilities. Each notification gets a local serial and a table entry before its Notify call
 * is sent; the reply fills in the desktop's id, by which later signals find the entry. An entry
 * leaves the table when the call fails, the page closes its notification or the desktop reports it
 * closed.
 */
#include "shell/desktop_notifications.h"

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <string>

#include "platform/gobject_ptr.h"

namespace ew {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "Emberwick";
constexpr const char* kAppIcon = "emberwick";
constexpr const char* kDefaultAction = "default";
constexpr const char* kOpenLabel = "Mở";
// A service that does not answer must not keep anything waiting for long.
constexpr int kCallTimeoutMs = 5000;

// `desktop_id` stays 0 until the service answers Notify. `closed_handler` stays 0 for the client's
// own notifications, which have no object to listen to.
struct Entry {
  GObjectPtr<WebKitNotification> notification;  // none for the client's own
  std::function<void()> activate;
  gulong closed_handler = 0;
  std::uint32_t desktop_id = 0;
};

// One per process, on the main thread only; never destroyed.
struct Desktop {
  GObjectPtr<GDBusConnection> bus;
  bool body_markup = false;
  std::uint64_t next_serial = 1;
  std::map<std::uint64_t, Entry> entries;

  Entry* by_desktop_id(std::uint32_t id, std::uint64_t* serial = nullptr) {
    for (auto& [s, e] : entries) {
      // Entries still waiting for their reply hold 0, so an id of 0 must match none of them.
      if (e.desktop_id == id && id != 0) {
        if (serial) *serial = s;
        return &e;
      }
    }
    return nullptr;
  }

  void forget(std::uint64_t serial) {
    auto it = entries.find(serial);
    if (it == entries.end()) return;
    // Disconnect while the entry still holds its reference to the notification; erasing the entry
    // releases it. Without this, a later "closed" would still call the handler.
    if (it->second.closed_handler)
      g_signal_handler_disconnect(it->second.notification.get(), it->second.closed_handler);
    entries.erase(it);
  }

  // Sent without a callback, as nothing depends on the answer. An id of 0 means the service has
  // not named the notification yet, so there is nothing to close.
  void close_on_desktop(std::uint32_t id) {
    if (!bus || id == 0) return;
    g_dbus_connection_call(bus.get(), kService, kPath, kService, "CloseNotification", g_variant_new("(u)", id), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr, nullptr);
  }
};

Desktop& desktop() {
  static Desktop* instance = new Desktop;
  return *instance;
}

std::string body_text(const char* body) {
  if (!body) return {};
  if (!desktop().body_markup) return body;
  // A service that reads markup would otherwise render the page's text as markup.
  GCharPtr escaped(g_markup_escape_text(body, -1));
  return escaped.get();
}

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params,
               gpointer) {
  Desktop& d = desktop();
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(params, "(u&s)", &id, &key);
    // A click leaves the entry in the table; NotificationClosed is what removes it.
    if (Entry* e = d.by_desktop_id(id); e && g_strcmp0(key, kDefaultAction) == 0) {
      // The entry may go away inside activate; run a copy.
      auto activate = e->activate;
      if (activate) activate();
    }
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    std::uint64_t serial = 0;
    if (Entry* e = d.by_desktop_id(id, &serial)) {
      // Takes a reference of its own, because forget() drops the entry's and the notification is
      // still needed afterwards.
      GObjectPtr<WebKitNotification> note(
          e->notification ? WEBKIT_NOTIFICATION(g_object_ref(e->notification.get())) : nullptr);
      // Forgetting first disconnects the "closed" handler, so closing the notification below does
      // not send CloseNotification back for one already gone.
      d.forget(serial);
      // The page hears that its notification is gone.
      if (note) webkit_notification_close(note.get());
    }
  }
}

void on_capabilities(GObject* source, GAsyncResult* result, gpointer) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
  GErrorPtr error(raw);
  if (!reply) return;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  const gchar* cap = nullptr;
  // "&s" borrows each string from the reply, so the loop frees nothing and the reply must outlive
  // it.
  while (g_variant_iter_loop(iter, "&s", &cap)) {
    if (g_strcmp0(cap, "body-markup") == 0) desktop().body_markup = true;
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &raw);
  GErrorPtr error(raw);
  if (!bus) return;  // no session bus: page notifications are not shown
  Desktop& d = desktop();
  d.bus.reset(bus);
  for (const char* signal : {"ActionInvoked", "NotificationClosed"}) {
    // Only the owner of the service name can click or close our notifications.
    g_dbus_connection_signal_subscribe(bus, kService, kService, signal, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_signal, nullptr, nullptr);
  }
  g_dbus_connection_call(bus, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_capabilities, nullptr);
}

void on_notify_reply(GObject* source, GAsyncResult* result, gpointer data) {
  // The serial travels as the pointer value itself, so the callback has no allocation to free and
  // can tell whether the entry still exists.
  auto serial = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
  GErrorPtr error(raw);
  Desktop& d = desktop();
  auto it = d.entries.find(serial);
  if (!reply) {
    d.forget(serial);
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  // Say serial 7 is closed by the page while its id is still 0: nothing can be sent then and the
  // entry is forgotten. When the reply brings id 42, no entry 7 is found and 42 is closed here.
  if (it == d.entries.end()) {
    d.close_on_desktop(id);  // the page closed it before the service answered
    return;
  }
  it->second.desktop_id = id;
}

}  // namespace

// Returns at once; until on_bus has stored the connection, both show functions return without
// showing anything.
void start_desktop_notifications() { g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr); }

namespace {

// Sends one Notify call for an entry already in the table; one that nothing
// answers offers no action to click.
void notify(std::uint64_t serial, const char* title, const char* body) {
  Desktop& d = desktop();
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (d.entries[serial].activate) {
    // Actions are a flat list of key and label pairs, so these two adds make one action. The key
    // is what ActionInvoked sends back.
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", kOpenLabel);
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kAppIcon));
  std::string text = body_text(body);
  // The 0 asks for a new notification instead of replacing one, and -1 leaves the expiry to the
  // service. g_variant_new copies the strings and consumes both builders, so nothing here needs
  // freeing or has to outlive the call.
  g_dbus_connection_call(
      d.bus.get(), kService, kPath, kService, "Notify",
      g_variant_new("(susssasa{sv}i)", kAppName, 0u, kAppIcon, title ? title : "", text.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_notify_reply,
      reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(serial)));
}

}  // namespace

void show_desktop_notification(WebKitNotification* notification, std::function<void()> activate) {
  Desktop& d = desktop();
  if (!d.bus) return;
  std::uint64_t serial = d.next_serial++;
  Entry& entry = d.entries[serial];
  // The entry keeps the notification alive until forget(), so its signal handler can be
  // disconnected safely.
  entry.notification.reset(WEBKIT_NOTIFICATION(g_object_ref(notification)));
  entry.activate = std::move(activate);
  entry.closed_handler = g_signal_connect(notification, "closed", G_CALLBACK(+[](WebKitNotification*, gpointer data) {
                                            Desktop& dd = desktop();
                                            auto s = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
                                            auto it = dd.entries.find(s);
                                            if (it == dd.entries.end()) return;
                                            // The id must be read and sent before forget() erases
                                            // the entry holding it.
                                            dd.close_on_desktop(it->second.desktop_id);
                                            dd.forget(s);
                                          }),
                                          reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(serial)));
  notify(serial, webkit_notification_get_title(notification), webkit_notification_get_body(notification));
}

// Takes the same path without a notification object: its entry goes when the desktop reports it
// closed or the Notify call fails.
void show_client_notification(const std::string& title, const std::string& body, std::function<void()> activate) {
  Desktop& d = desktop();
  if (!d.bus) return;
  std::uint64_t serial = d.next_serial++;
  d.entries[serial].activate = std::move(activate);
  notify(serial, title.c_str(), body.c_str());
}

}  // namespace ew
