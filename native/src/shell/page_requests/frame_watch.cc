#include "shell/page_requests/frame_watch.h"

#include <functional>
#include <string>

#include "platform/gobject_ptr.h"
#include "platform/main_loop.h"

namespace ew {
namespace {

// A world of its own: page scripts cannot see its message handler or change what
// its listeners see, and only trusted events (real key and button presses) count.
constexpr const char* kWorld = "emberwick-frames";
constexpr const char* kHandler = "frame";  // the script's window.webkit.messageHandlers.frame
constexpr const char* kStateKey = "emberwick-page-frames";

constexpr const char* kFrameScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.frame;
  if (!handler) return;
  const top = window === window.top;
  const tell = (kind) => {
    try { handler.postMessage({kind: kind, top: top, origin: String(location.origin)}); } catch (e) { /* gone */ }
  };
  tell("document");
  const pressed = (event) => { if (event.isTrusted) tell("input"); };
  window.addEventListener("pointerdown", pressed, true);
  window.addEventListener("keydown", pressed, true);
  if (!top) return;
  // A press in a frame where no script runs is seen here only as the focus moving
  // into the frame's element. Told at once: the press's request follows it.
  const frameOrigin = (element) => {
    try { return element.contentWindow ? String(element.contentWindow.location.origin) : ""; } catch (e) { return ""; }
  };
  const isFrame = (element) => element && /^(IFRAME|FRAME|OBJECT|EMBED)$/.test(element.tagName);
  window.addEventListener("blur", (event) => {
    if (!event.isTrusted) return;
    const told = (element) => {
      try {
        handler.postMessage({kind: "frame-focus", top: true, origin: frameOrigin(element)});
      } catch (e) { /* gone */ }
    };
    if (isFrame(document.activeElement)) { told(document.activeElement); return; }
    // The engine may name the frame element only once the focus has moved.
    setTimeout(() => { if (isFrame(document.activeElement)) told(document.activeElement); }, 0);
  }, true);
})();)JS";

struct ViewFrames {
  PageFrames frames;
  OwnLoads own_loads;
};

ViewFrames* state_of(WebKitWebView* view) {
  return static_cast<ViewFrames*>(g_object_get_data(G_OBJECT(view), kStateKey));
}

}  // namespace

void watch_frames(WebKitWebView* view, WebKitUserContentManager* content) {
  auto* state = new ViewFrames;
  g_object_set_data_full(G_OBJECT(view), kStateKey, state, [](gpointer p) { delete static_cast<ViewFrames*>(p); });

  WebKitUserScript* script =
      webkit_user_script_new_for_world(kFrameScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, kWorld);
  connect_signal<std::function<gboolean(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*)>,
                 WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*>(
      content, ("script-message-with-reply-received::" + std::string(kHandler)).c_str(),
      [state](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply) -> gboolean {
        GCharPtr text(jsc_value_to_json(message, 0));
        if (text) {
          if (auto report = read_frame_report(text.get())) state->frames.report(*report, FrameClock::now());
        }
        GObjectPtr<JSCValue> nothing(jsc_value_new_undefined(jsc_value_get_context(message)));
        webkit_script_message_reply_return_value(reply, nothing.get());
        return TRUE;
      });

  connect_signal<std::function<void(WebKitWebView*, WebKitLoadEvent)>, WebKitWebView*, WebKitLoadEvent>(
      view, "load-changed", [state](WebKitWebView* v, WebKitLoadEvent event) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        const char* uri = webkit_web_view_get_uri(v);
        state->frames.committed(uri ? uri : "");
      });
}

const PageFrames& page_frames(WebKitWebView* view) {
  static const PageFrames nothing_known;
  const ViewFrames* state = view ? state_of(view) : nullptr;
  return state ? state->frames : nothing_known;
}

std::string committed_page_uri(WebKitWebView* view) { return page_frames(view).top_url(); }

void load_own_page(WebKitWebView* view, const std::string& url) {
  if (ViewFrames* state = state_of(view)) state->own_loads.expect(url);
  webkit_web_view_load_uri(view, url.c_str());
}

bool take_own_load(WebKitWebView* view, std::string_view url) {
  ViewFrames* state = state_of(view);
  return state && state->own_loads.take(url);
}

}  // namespace ew
