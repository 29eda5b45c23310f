#include "shell/desktop/clipboard_paste.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "platform/gobject_ptr.h"
#include "platform/main_loop.h"
#include "shell/desktop/page_transfer.h"
#include "shell/desktop/transfer_world.h"
#include "shell/page_requests/frame_watch.h"
#include "shell/page_requests/official_origins.h"
#include "shell/page_requests/view_requests.h"

namespace ew {
namespace {

constexpr const char* kWorld = "emberwick-paste";
constexpr const char* kHandler = "paste";
constexpr const char* kStateKey = "ew-clipboard-paste";

// The engine hands a paste event no types and no files. Only the user's paste
// makes a trusted event; it is replaced by one that lists the engine's text and
// carries what the client read from the clipboard, and the text goes in as the
// engine would have put it unless the page cancels the new event.
constexpr const char* kPasteScript = R"JS((() => {
  const handler = officialHandler("paste");
  if (!handler) return;
  addEventListener("paste", (event) => {
    const given = event.clipboardData;
    if (!event.isTrusted || !given || given.types.length > 0 || given.files.length > 0) return;
    const text = given.getData("text/plain");
    const target = event.target;
    event.preventDefault();
    event.stopImmediatePropagation();
    const replay = (files) => {
      const data = new DataTransfer();
      if (text) data.setData("text/plain", text);
      for (const f of files) {
        try { data.items.add(new File([bytesOf(f.data)], f.name, {type: f.type})); } catch (e) { /* left out */ }
      }
      if (data.types.length === 0) return;
      const into = target && target.isConnected ? target : (document.activeElement || document.body);
      const pasted = new ClipboardEvent("paste",
        {clipboardData: data, bubbles: true, cancelable: true, composed: true});
      if (into.dispatchEvent(pasted) && text) document.execCommand("insertText", false, text);
    };
    handler.postMessage(String(location.href)).then(
      (answer) => replay(answer && Array.isArray(answer.files) ? answer.files : []), () => replay([]));
  }, true);
})();)JS";

using Clock = std::chrono::steady_clock;

struct PasteState {
  std::optional<Clock::time_point> gesture;  // the user's paste key or context menu
};

// A reply kept until the clipboard answers; the page waits for it.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;
  std::string mime;
};

void answer(PendingReply* pending, const nlohmann::json& value) {
  const std::string text = value.dump();
  GObjectPtr<JSCValue> result(jsc_value_new_from_json(pending->context.get(), text.c_str()));
  webkit_script_message_reply_return_value(pending->reply, result.get());
}

void read_clipboard_image(std::unique_ptr<PendingReply> pending) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_targets(
      clipboard,
      [](GtkClipboard* board, GdkAtom* atoms, gint count, gpointer data) {
        std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
        std::vector<std::string> targets;
        for (gint i = 0; i < count; ++i) {
          GCharPtr name(gdk_atom_name(atoms[i]));
          if (name) targets.emplace_back(name.get());
        }
        auto mime = paste_image_target(targets);
        if (!mime) {
          answer(pending.get(), {{"files", nlohmann::json::array()}});
          return;
        }
        pending->mime = *mime;
        gtk_clipboard_request_contents(
            board, gdk_atom_intern(mime->c_str(), FALSE),
            [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
              std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
              nlohmann::json files = nlohmann::json::array();
              gint length = 0;
              const guchar* bytes = selection ? gtk_selection_data_get_data_with_length(selection, &length) : nullptr;
              if (bytes && length > 0 && static_cast<std::uint64_t>(length) <= kTransferBytesLimit) {
                GCharPtr encoded(g_base64_encode(bytes, static_cast<gsize>(length)));
                files.push_back({{"data", encoded.get()}, {"name", pasted_file_name(pending->mime)},
                                 {"type", pending->mime}});
              }
              answer(pending.get(), {{"files", std::move(files)}});
            },
            pending.release());
      },
      pending.release());
}

}  // namespace

void connect_clipboard_paste(WebKitWebView* view, WebKitUserContentManager* content) {
  auto* state = new PasteState;
  g_object_set_data_full(G_OBJECT(view), kStateKey, state, [](gpointer p) { delete static_cast<PasteState*>(p); });

  install_transfer_script(content, kWorld, kHandler, kPasteScript);

  // Seen before the engine takes the key; the key itself goes on to the page.
  connect_signal<std::function<gboolean(GtkWidget*, GdkEventKey*)>, GtkWidget*, GdkEventKey*>(
      GTK_WIDGET(view), "key-press-event", [state](GtkWidget*, GdkEventKey* event) -> gboolean {
        if (is_paste_key(key_press_of(event))) state->gesture = Clock::now();
        return FALSE;
      });
  // The menu's Paste runs as the menu closes.
  connect_signal<std::function<void(WebKitWebView*)>, WebKitWebView*>(
      view, "context-menu-dismissed", [state](WebKitWebView*) { state->gesture = Clock::now(); });

  connect_signal<std::function<gboolean(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*)>,
                 WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*>(
      content, ("script-message-with-reply-received::" + std::string(kHandler)).c_str(),
      [view, state](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply) -> gboolean {
        auto pending = std::make_unique<PendingReply>(reply, jsc_value_get_context(message));
        const bool official =
            classify_page(committed_page_uri(view), official_server_origins()) == PageKind::Official;
        const bool users = follows_gesture(state->gesture, Clock::now());
        state->gesture.reset();
        if (!official || !users) {
          answer(pending.get(), {{"files", nlohmann::json::array()}});
          return TRUE;
        }
        read_clipboard_image(std::move(pending));
        return TRUE;
      });
}

}  // namespace ew
