#include "shell/desktop/page_media.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/gobject_ptr.h"
#include "platform/main_loop.h"
#include "shell/desktop/desktop_notifications.h"
#include "shell/page_requests/frame_watch.h"
#include "shell/page_requests/page_permissions.h"
#include "shell/test_hooks.h"

namespace ew {
namespace {

// The user's answers in the capture dialog, for the life of the process.
CaptureAnswers& capture_answers() {
  static auto* answers = new CaptureAnswers;
  return *answers;
}

struct QueuedRequest {
  GObjectPtr<WebKitPermissionRequest> request;
  std::uint64_t document;
};

// Per main-window view: the document the decisions are about.
struct ViewState {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // The committed top-level address; the view's own uri moves as soon as a load starts.
  std::string uri;
  std::uint64_t document = 0;
  bool dialog_open = false;
  std::deque<QueuedRequest> queue;

  PageKind page() const { return classify_page(uri, official_server_origins()); }
  std::string origin() const { return web_origin(uri); }
};

void decide(ViewState* state, WebKitPermissionRequest* request, std::uint64_t document);

void answer(WebKitPermissionRequest* request, PermissionVerdict verdict) {
  if (verdict == PermissionVerdict::Grant) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
}

void next_in_queue(ViewState* state) {
  while (!state->dialog_open && !state->queue.empty()) {
    QueuedRequest next = std::move(state->queue.front());
    state->queue.pop_front();
    decide(state, next.request.get(), next.document);
  }
}

struct PendingCapture {
  ViewState* state;
  GObjectPtr<WebKitPermissionRequest> request;
  std::string origin;
  CaptureWanted ask;
  std::uint64_t document;
};

void ask_user(ViewState* state, WebKitPermissionRequest* request, const std::string& origin, CaptureWanted ask,
              std::uint64_t document) {
  std::string text = capture_prompt(origin, ask);
  GtkWidget* dialog =
      gtk_message_dialog_new(state->window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Emberwick");
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(kDenyLabel).c_str(), GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(kAllowLabel).c_str(), GTK_RESPONSE_ACCEPT);
  // Enter typed into the chat as the dialog appears must not allow anything.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);

  auto pending = std::make_shared<PendingCapture>(
      state, GObjectPtr<WebKitPermissionRequest>(WEBKIT_PERMISSION_REQUEST(g_object_ref(request))), origin, ask,
      document);
  state->dialog_open = true;
  // Destroyed with the window too: the request then goes unanswered and the engine refuses it.
  connect_signal<std::function<void(GtkDialog*, gint)>, GtkDialog*, gint>(
      dialog, "response", [pending](GtkDialog* d, gint response) {
        PendingCapture* p = pending.get();
        bool allowed = response == GTK_RESPONSE_ACCEPT;
        if (p->ask.microphone) capture_answers().keep(p->origin, CaptureKind::Microphone, allowed);
        if (p->ask.camera) capture_answers().keep(p->origin, CaptureKind::Camera, allowed);
        ViewState* state = p->state;
        // A request of a document that is gone gets nothing.
        bool same_document = p->document == state->document;
        if (!same_document) allowed = false;
        if (allowed) {
          // Decided again from the answers kept, like any queued request.
          state->queue.push_front({std::move(p->request), p->document});
        } else {
          webkit_permission_request_deny(p->request.get());
        }
        state->dialog_open = false;
        gtk_widget_destroy(GTK_WIDGET(d));  // frees p
        next_in_queue(state);
      });
  test_hooks::answer_dialog_from_files(GTK_DIALOG(dialog), text);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void decide(ViewState* state, WebKitPermissionRequest* request, std::uint64_t document) {
  if (document != state->document) {
    webkit_permission_request_deny(request);
    return;
  }
  const PageKind page = state->page();
  const std::string origin = state->origin();
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    // Decided for the top page: a frame of another origin only asks where the page
    // delegated capture to it (allow="microphone"); the engine refuses the rest itself.
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) {
      answer(request, decide_permission(PageRequest::DisplayCapture, page));
      return;
    }
    CaptureWanted wanted{webkit_user_media_permission_is_for_audio_device(media) != FALSE,
                         webkit_user_media_permission_is_for_video_device(media) != FALSE};
    CaptureStep step = decide_capture(page, origin, wanted, capture_answers());
    if (step.verdict != PermissionVerdict::Ask) {
      answer(request, step.verdict);
    } else if (state->dialog_open) {
      state->queue.push_back(
          {GObjectPtr<WebKitPermissionRequest>(WEBKIT_PERMISSION_REQUEST(g_object_ref(request))), document});
    } else {
      ask_user(state, request, origin, step.ask, document);
    }
    return;
  }
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    answer(request, decide_device_info(page, origin, capture_answers()));
    return;
  }
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    // The engine does not say which frame reads; a read needs the user's activation,
    // so the frames pressed within it decide, and only the page's own frames count.
    answer(request, decide_permission(PageRequest::ClipboardRead, gesture_page(page_frames(state->view),
                                                                               FrameClock::now(),
                                                                               official_server_origins())));
    return;
  }
  PageRequest kind = PageRequest::Other;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    kind = PageRequest::Notifications;
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    kind = PageRequest::Geolocation;
  } else if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) {
    kind = PageRequest::PointerLock;
  } else if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) {
    kind = PageRequest::MediaKeys;
  } else if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) {
    kind = PageRequest::StorageAccess;
  }
  answer(request, decide_permission(kind, page));
}

WebKitPermissionState query_state(QueryAnswer answer) {
  switch (answer) {
    case QueryAnswer::Granted:
      return WEBKIT_PERMISSION_STATE_GRANTED;
    case QueryAnswer::Prompt:
      return WEBKIT_PERMISSION_STATE_PROMPT;
    default:
      return WEBKIT_PERMISSION_STATE_DENIED;
  }
}

// The engine refuses Notification.requestPermission() outside a user gesture without
// asking us, even where the permission already reads "granted"; a chat page asks on
// load and only notifies on "granted". A permission already granted is the answer,
// as in every browser; anything else still goes to the engine.
constexpr const char* kNotificationRequestScript = R"JS((function () {
  "use strict";
  const N = window.Notification;
  if (typeof N !== "function" || typeof N.requestPermission !== "function") return;
  const ask = N.requestPermission;
  Object.defineProperty(N, "requestPermission", {
    configurable: true, enumerable: true, writable: true,
    value: function requestPermission() {
      const callback = arguments[0];
      if (N.permission !== "granted") return ask.apply(N, arguments);
      if (typeof callback === "function") queueMicrotask(function () { callback("granted"); });
      return Promise.resolve("granted");
    },
  });
})();
(function () {
  "use strict";
  // The engine answers a frame's query for the top page's origin. Notifications reach
  // the desktop only from the official page itself, so a frame of another origin
  // (or an opaque one) hears "denied".
  if (window === window.top) return;
  let foreign = true;
  try { foreign = window.top.location.origin !== window.location.origin; } catch (e) { /* another origin */ }
  const permissions = navigator.permissions;
  if (!foreign || !permissions || typeof permissions.query !== "function") return;
  const engineQuery = permissions.query;
  Object.defineProperty(permissions, "query", {
    configurable: true, enumerable: true, writable: true,
    value: function query(descriptor) {
      const asked = engineQuery.apply(permissions, arguments);
      if (!descriptor || descriptor.name !== "notifications") return asked;
      return asked.then(function (status) {
        Object.defineProperty(status, "state",
                              { configurable: true, enumerable: true, get: function () { return "denied"; } });
        return status;
      });
    },
  });
})();
)JS";

GList* security_origins(std::span<const std::string> urls) {
  GList* list = nullptr;
  for (auto url : urls) {
    if (auto* origin = webkit_security_origin_new_for_uri(url.c_str())) {
      list = g_list_append(list, origin);
    }
  }
  return list;
}

gboolean start_spell_checking(gpointer data) {
  auto* context = WEBKIT_WEB_CONTEXT(data);
  std::vector<std::string> names;
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) names.emplace_back(*n);
  std::vector<std::string> languages = spelling_languages(names);
  std::vector<const gchar*> codes;
  for (const auto& code : languages) codes.push_back(code.c_str());
  codes.push_back(nullptr);
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
  // Languages without a dictionary on this system are left out by the engine.
  webkit_web_context_set_spell_checking_languages(context, codes.data());
  return G_SOURCE_REMOVE;
}

}  // namespace

void setup_page_media(WebKitWebContext* context) {
  // Loading the dictionaries holds the main thread for tens of milliseconds: it
  // waits until the first page is requested and runs while its web process starts.
  g_idle_add_full(G_PRIORITY_LOW, start_spell_checking, g_object_ref(context), g_object_unref);

  // Each new web process gets the notification permissions before its first page,
  // so Notification.permission reads "granted" on the official origins at once.
  connect_signal<std::function<void(WebKitWebContext*)>, WebKitWebContext*>(
      context, "initialize-notification-permissions", [](WebKitWebContext* c) {
        // Every other origin that asks is refused in the permission-request handler.
        GList* allowed = security_origins(official_server_origins());
        webkit_web_context_initialize_notification_permissions(c, allowed, nullptr);
        g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
      });
  start_desktop_notifications();
}

void attach_page_media(WebKitWebView* view, GtkWindow* window) {
  auto* state = new ViewState;
  state->window = window;
  state->view = view;
  g_object_set_data_full(G_OBJECT(view), "ew-page-media", state, [](gpointer p) { delete static_cast<ViewState*>(p); });

  // Every frame: it only reports what the engine already decided for that document.
  WebKitUserScript* script =
      webkit_user_script_new(kNotificationRequestScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Voice and video of the Gateway need capture, WebRTC and media source extensions.
  // An engine built without WebRTC (Debian 12's is) ignores that switch.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  webkit_settings_set_enable_media_capabilities(settings, TRUE);
  test_hooks::use_mock_capture_devices(settings);

  // The handlers go with the view, which owns the state too.
  connect_signal<std::function<void(WebKitWebView*, WebKitLoadEvent)>, WebKitWebView*, WebKitLoadEvent>(
      view, "load-changed", [state](WebKitWebView* v, WebKitLoadEvent event) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        const char* uri = webkit_web_view_get_uri(v);
        state->uri = uri ? uri : "";
        ++state->document;
      });
  connect_signal<std::function<gboolean(WebKitWebView*, WebKitPermissionRequest*)>, WebKitWebView*,
                 WebKitPermissionRequest*>(view, "permission-request",
                                           [state](WebKitWebView*, WebKitPermissionRequest* request) -> gboolean {
                                             decide(state, request, state->document);
                                             return TRUE;
                                           });
  connect_signal<std::function<gboolean(WebKitWebView*, WebKitPermissionStateQuery*)>, WebKitWebView*,
                 WebKitPermissionStateQuery*>(
      view, "query-permission-state", [state](WebKitWebView*, WebKitPermissionStateQuery* query) -> gboolean {
        const char* name = webkit_permission_state_query_get_name(query);
        QueryAnswer answer =
            answer_permission_query(name ? name : "", state->page(), state->origin(), capture_answers());
        webkit_permission_state_query_finish(query, query_state(answer));
        return TRUE;
      });
  connect_signal<std::function<gboolean(WebKitWebView*, WebKitNotification*)>, WebKitWebView*, WebKitNotification*>(
      view, "show-notification", [state](WebKitWebView*, WebKitNotification* notification) -> gboolean {
        // Only the official pages reach the desktop, whatever the engine remembers.
        if (decide_permission(PageRequest::Notifications, state->page()) != PermissionVerdict::Grant) {
          return TRUE;
        }
        auto window = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* r) {
          g_weak_ref_clear(r);
          delete r;
        });
        g_weak_ref_init(window.get(), state->window);
        show_desktop_notification(notification, [window, notification] {
          GObjectPtr<GtkWindow> w(static_cast<GtkWindow*>(g_weak_ref_get(window.get())));
          if (w) gtk_window_present(w.get());
          webkit_notification_clicked(notification);
        });
        return TRUE;
      });
}

}  // namespace ew
