#include "shell/start_ready.h"

#include <memory>

#include "platform/main_loop.h"
#include "schemes.h"
#include "shell/page_requests/official_origins.h"

namespace ew {
namespace {

constexpr const char* kChannel = "ewkready";

// Runs at document start in the launcher's top frame, after the bridge script: one real
// round trip through the bridge (token, admission, dispatcher, reply), then word on a
// channel of its own once the document has loaded. The call goes out before the page's
// own script can navigate anywhere, and its answer precedes any later document.
constexpr const char* kReadyScript = R"JS((function () {
  "use strict";
  const bridge = window.__EMBERWICK__;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ewkready;
  if (!bridge || !port) return;
  const loaded = new Promise(function (done) {
    if (document.readyState !== "loading") done();
    else document.addEventListener("DOMContentLoaded", done, { once: true });
  });
  Promise.all([bridge.invoke("get_auto_update_capability", {}), loaded]).then(function (results) {
    if (results[0] && typeof results[0] === "object") port.postMessage("ready");
  }, function () {});
})();
)JS";

struct StartReady {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitUserScript* script = nullptr;
  std::function<void()> ready;
  bool page_answered = false;
  bool done = false;
  gulong on_map = 0, on_message = 0;

  void check() {
    if (done || !page_answered || !gtk_widget_get_mapped(window)) return;
    done = true;
    // Later launcher loads make no more calls.
    webkit_user_content_manager_remove_script(content, script);
    webkit_user_content_manager_unregister_script_message_handler(content, kChannel);
    g_signal_handler_disconnect(window, on_map);
    g_signal_handler_disconnect(content, on_message);
    auto fn = std::move(ready);
    // Outside the signal emissions that got here, which the disconnects have just ended.
    run_on_main([fn = std::move(fn)] { fn(); });
  }
  ~StartReady() { webkit_user_script_unref(script); }
};

}  // namespace

void watch_start_ready(GtkWidget* window, WebKitWebView* view, std::function<void()> ready) {
  auto state = std::make_shared<StartReady>();
  state->window = window;
  state->view = view;
  state->content = webkit_web_view_get_user_content_manager(view);
  state->ready = std::move(ready);
  const std::string launcher_pages = std::string(kAssetOrigin) + "/*";
  const gchar* allow[] = {launcher_pages.c_str(), nullptr};
  state->script = webkit_user_script_new(kReadyScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);

  state->on_message = connect_signal<std::function<void(WebKitUserContentManager*, gpointer)>,
                                     WebKitUserContentManager*, gpointer>(
      state->content, "script-message-received::ewkready", [state](WebKitUserContentManager*, gpointer) {
        // Every page can reach the channel; only the launcher's word counts.
        const char* uri = webkit_web_view_get_uri(state->view);
        if (!uri || classify_page(uri, official_server_origins()) != PageKind::Launcher) return;
        state->page_answered = true;
        state->check();
      });
  // A window closed before it was up: nothing more to do, nothing to touch.
  connect_signal<std::function<void(GtkWidget*)>, GtkWidget*>(window, "destroy",
                                                              [state](GtkWidget*) { state->done = true; });
  state->on_map = connect_signal<std::function<gboolean(GtkWidget*, GdkEvent*)>, GtkWidget*, GdkEvent*>(
      window, "map-event", [state](GtkWidget*, GdkEvent*) -> gboolean {
        state->check();
        return FALSE;
      });
  webkit_user_content_manager_register_script_message_handler(state->content, kChannel);
  webkit_user_content_manager_add_script(state->content, state->script);
}

}  // namespace ew
