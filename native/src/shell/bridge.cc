#include "shell/bridge.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "desktop_open/open_text.h"
#include "desktop_open/scheme_policy.h"
#include "platform/gobject_ptr.h"
#include "platform/main_loop.h"
#include "schemes.h"
#include "shell/bridge_script.h"
#include "shell/page_requests/official_origins.h"
#include "shell/page_requests/permissions.h"

namespace ew {
namespace {

std::string random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct ReplyTarget {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ReplyTarget(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ReplyTarget(const ReplyTarget&) = delete;
  ~ReplyTarget() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void send(const nlohmann::json& answer) const {
    GObjectPtr<JSCValue> value(jsc_value_new_from_json(context, json_text(answer).c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  }
};

bool constant_time_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Bridge::Bridge() : token_(random_token()) {}

void Bridge::install(WebKitUserContentManager* content) const {
  std::string local_pattern = std::string(kAssetOrigin) + "/*";
  const gchar* local_only[] = {local_pattern.c_str(), nullptr};
  // User scripts are boxed, not GObjects: the manager keeps its own reference.
  auto add_script = [content](WebKitUserScript* script) {
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(webkit_user_script_new(bridge_script(token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, local_only, nullptr));
  add_script(webkit_user_script_new(bridge_script("").c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, local_only));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ewk", nullptr);
}

void Bridge::attach(WebKitWebView* view, WebKitUserContentManager* content, std::string label) {
  connect_signal<std::function<gboolean(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*)>,
                 WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*>(
      content, "script-message-with-reply-received::ewk",
      [this, view](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply) -> gboolean {
        handle_message(view, message, reply);
        return TRUE;
      });
  views_.push_back({view, std::move(label)});
}

void Bridge::detach(WebKitWebView* view) {
  std::erase_if(views_, [view](const Attached& a) { return a.view == view; });
}

void Bridge::handle_message(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply) {
  // The reply and its context are WebKit objects: release them on the main thread,
  // whichever thread drops the last reference.
  std::shared_ptr<ReplyTarget> target(new ReplyTarget(reply, jsc_value_get_context(message)),
                                      [](ReplyTarget* t) { run_on_main([t] { delete t; }); });
  Responder responder(
      [target](nlohmann::json value) {
        run_on_main([target, value = std::move(value)] { target->send({{"ok", true}, {"value", value}}); });
      },
      [target](std::string text) {
        run_on_main([target, text = std::move(text)] { target->send({{"error", text}, {"ok", false}}); });
      });

  nlohmann::json call;
  {
    GCharPtr text(jsc_value_to_json(message, 0));
    call = nlohmann::json::parse(text ? text.get() : "", nullptr, false);
  }
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    responder.reject("invalid bridge message");
    return;
  }
  std::string name = call["cmd"].get<std::string>();
  nlohmann::json args = call.contains("args") && call["args"].is_object() ? call["args"] : nlohmann::json::object();
  std::string token = call.contains("token") && call["token"].is_string() ? call["token"].get<std::string>() : "";

  // The caller's identity comes only from what the native side put into the
  // page: the token is injected into the client's own documents and no other.
  const PageKind caller = constant_time_equal(token, token_) ? PageKind::Launcher : PageKind::Other;
  std::string label;
  for (const auto& a : views_) {
    if (a.view == view) label = a.label;
  }
  if (auto admitted = admit(name, caller, label); !admitted) {
    responder.reject(admitted.error());
    return;
  }

  if (name == "event|listen") {
    static std::atomic<long long> next_listener{1};
    responder.resolve(next_listener++);
    return;
  }
  if (name == "event|unlisten") {
    responder.resolve(nullptr);
    return;
  }
  if (name == "browser|open_url") {
    auto url = args.contains("url") && args["url"].is_string() ? args["url"].get<std::string>() : std::string();
    if (auto allowed = check_open_scope(url); !allowed) {
      responder.reject(allowed.error());
      return;
    }
    // Only the launcher page gets this far: its own opening.
    if (!own_open_url_) {
      responder.reject("no browser launcher");
      return;
    }
    bool queued = own_open_url_(url, [responder](std::expected<void, std::string> opened) {
      if (opened) {
        responder.resolve(nullptr);
      } else {
        responder.reject(opened.error());
      }
    });
    if (!queued) responder.reject(std::string(launcher_text::kQueueFull));
    return;
  }
  if (!dispatcher_ || !dispatcher_(CommandCall{name, args, responder})) {
    responder.reject("Command " + name + " not found");
  }
}

void Bridge::emit(const std::string& event, const nlohmann::json& payload) {
  // The view's address changes when a load starts, before its document does, so the
  // script checks again in whatever document it finally runs in.
  std::string script = "if (window.location.origin === " + json_text(std::string(kAssetOrigin)) +
                       " && window.__EMBERWICK_DELIVER__) window.__EMBERWICK_DELIVER__(" + json_text(event) + ", " +
                       json_text(payload) + ");";
  run_on_main([this, script = std::move(script)] {
    for (const auto& a : views_) {
      const char* uri = webkit_web_view_get_uri(a.view);
      // Only the client's own pages listen; a remote page never gets events.
      if (!uri || !is_launcher_page(uri)) continue;
      webkit_web_view_evaluate_javascript(a.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

}  // namespace ew
