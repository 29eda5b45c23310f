#include "shell/desktop/desktop_notifications.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/gobject_ptr.h"
#include "platform/main_loop.h"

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
// Until the service says whether it reads markup in bodies, notifications wait
// this long at most, then go out escaped. The question itself may be answered
// later and still count for the notifications after it.
constexpr std::chrono::milliseconds kCapabilitiesWait{5000};
constexpr int kCapabilitiesCallTimeoutMs = 60000;
// Notifications waiting for that answer; a page that makes more loses the newest.
constexpr std::size_t kHeldAtMost = 16;

struct Entry {
  GObjectPtr<WebKitNotification> notification;  // none for the client's own
  std::string title, body;
  std::function<void()> activate;
  gulong closed_handler = 0;
  std::uint32_t desktop_id = 0;
};

// One per process, on the main thread only; never destroyed.
struct Desktop {
  GObjectPtr<GDBusConnection> bus;
  bool bus_lost = false;  // there is no session bus: nothing is shown
  // Whether bodies are sent as they are: only once the service said it shows
  // them as plain text. Escaped otherwise, so a page's text never reads as markup.
  bool plain_bodies = false;
  bool holding = true;  // neither the answer nor the end of the wait has come
  std::vector<std::uint64_t> held;
  std::uint64_t next_serial = 1;
  std::map<std::uint64_t, Entry> entries;

  Entry* by_desktop_id(std::uint32_t id, std::uint64_t* serial = nullptr) {
    for (auto& [s, e] : entries) {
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
    if (it->second.closed_handler)
      g_signal_handler_disconnect(it->second.notification.get(), it->second.closed_handler);
    entries.erase(it);
  }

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

std::string body_text(const std::string& body) {
  if (desktop().plain_bodies) return body;
  // A service that reads markup would otherwise render the page's text as markup.
  GCharPtr escaped(g_markup_escape_text(body.c_str(), -1));
  return escaped.get();
}

void send(std::uint64_t serial);

// The wait for the service's answer is over: what was held goes out.
void stop_holding() {
  Desktop& d = desktop();
  if (!d.holding) return;
  d.holding = false;
  std::vector<std::uint64_t> held;
  held.swap(d.held);
  for (std::uint64_t serial : held) {
    if (d.bus) {
      send(serial);
    } else {
      d.forget(serial);
    }
  }
}

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params,
               gpointer) {
  Desktop& d = desktop();
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(params, "(u&s)", &id, &key);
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
      GObjectPtr<WebKitNotification> note(
          e->notification ? WEBKIT_NOTIFICATION(g_object_ref(e->notification.get())) : nullptr);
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
  if (reply) {
    bool markup = false;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar* cap = nullptr;
    while (g_variant_iter_loop(iter, "&s", &cap)) {
      if (g_strcmp0(cap, "body-markup") == 0) markup = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    desktop().plain_bodies = !markup;
  }
  // No answer at all: bodies stay escaped.
  stop_holding();
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &raw);
  GErrorPtr error(raw);
  if (!bus) {
    // No session bus: page notifications are not shown.
    desktop().bus_lost = true;
    stop_holding();
    return;
  }
  Desktop& d = desktop();
  d.bus.reset(bus);
  for (const char* signal : {"ActionInvoked", "NotificationClosed"}) {
    // Only the owner of the service name can click or close our notifications.
    g_dbus_connection_signal_subscribe(bus, kService, kService, signal, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_signal, nullptr, nullptr);
  }
  g_dbus_connection_call(bus, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NONE, kCapabilitiesCallTimeoutMs, nullptr, on_capabilities, nullptr);
}

void on_notify_reply(GObject* source, GAsyncResult* result, gpointer data) {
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
  if (it == d.entries.end()) {
    d.close_on_desktop(id);  // the page closed it before the service answered
    return;
  }
  it->second.desktop_id = id;
}

// Sends one Notify call for an entry in the table; one that nothing answers
// offers no action to click.
void send(std::uint64_t serial) {
  Desktop& d = desktop();
  auto it = d.entries.find(serial);
  if (it == d.entries.end()) return;  // the page closed it while it was held
  const Entry& entry = it->second;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (entry.activate) {
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", kOpenLabel);
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kAppIcon));
  std::string text = body_text(entry.body);
  g_dbus_connection_call(
      d.bus.get(), kService, kPath, kService, "Notify",
      g_variant_new("(susssasa{sv}i)", kAppName, 0u, kAppIcon, entry.title.c_str(), text.c_str(), &actions, &hints,
                    -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_notify_reply,
      reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(serial)));
}

// A new entry, or none when nothing can be shown now or later.
Entry* add_entry(std::uint64_t* serial) {
  Desktop& d = desktop();
  if (d.holding ? d.held.size() >= kHeldAtMost : !d.bus) return nullptr;
  *serial = d.next_serial++;
  return &d.entries[*serial];
}

// Out at once, or once the service has said what it shows.
void send_or_hold(std::uint64_t serial) {
  Desktop& d = desktop();
  if (d.holding) {
    d.held.push_back(serial);
  } else {
    send(serial);
  }
}

}  // namespace

void start_desktop_notifications() {
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
  run_on_main_after(kCapabilitiesWait, [] { stop_holding(); });
}

void show_desktop_notification(WebKitNotification* notification, std::function<void()> activate) {
  std::uint64_t serial = 0;
  Entry* entry = add_entry(&serial);
  if (!entry) return;
  entry->notification.reset(WEBKIT_NOTIFICATION(g_object_ref(notification)));
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  entry->title = title ? title : "";
  entry->body = body ? body : "";
  entry->activate = std::move(activate);
  entry->closed_handler = connect_signal<std::function<void(WebKitNotification*)>, WebKitNotification*>(
      notification, "closed", [serial](WebKitNotification*) {
        Desktop& d = desktop();
        auto it = d.entries.find(serial);
        if (it == d.entries.end()) return;
        d.close_on_desktop(it->second.desktop_id);
        d.forget(serial);
      });
  send_or_hold(serial);
}

void show_client_notification(const std::string& title, const std::string& body, std::function<void()> activate) {
  std::uint64_t serial = 0;
  Entry* entry = add_entry(&serial);
  if (!entry) return;
  entry->title = title;
  entry->body = body;
  entry->activate = std::move(activate);
  send_or_hold(serial);
}

}  // namespace ew
