#include "shell/desktop/file_drop.h"

#include <algorithm>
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

namespace ew {
namespace {

constexpr const char* kWorld = "emberwick-drop";
constexpr const char* kHandler = "drop";
constexpr const char* kStateKey = "ew-file-drop";

// The engine's drag events for files carry their addresses (types "text/uri-list"
// and "text/html", whose texts it keeps from the page) and no files. While the
// client says the drag over the page holds local files, its enter, over and leave
// events are replaced by ones that list them as "Files" (empty stand-ins, as a
// browser shows no bytes before the drop), and the page's answer is the engine's.
// A trusted drop of that kind is replaced by one that carries the files the client
// read, or, when it has none to give, the texts the engine gave.
constexpr const char* kDropScript = R"JS((() => {
  const handler = officialHandler("drop");
  if (!handler) return;
  let fileDrag = [];  // the types of the local files the client says are dragged over the page
  window.emberwickFileDrag = (types) => { fileDrag = Array.isArray(types) ? types.map(String) : []; };
  const initOf = (event) => ({bubbles: true, cancelable: event.cancelable, composed: true,
    clientX: event.clientX, clientY: event.clientY, screenX: event.screenX, screenY: event.screenY,
    ctrlKey: event.ctrlKey, shiftKey: event.shiftKey, altKey: event.altKey, metaKey: event.metaKey,
    button: event.button, buttons: event.buttons, relatedTarget: event.relatedTarget});
  for (const kind of ["dragenter", "dragover", "dragleave"]) {
    addEventListener(kind, (event) => {
      const given = event.dataTransfer;
      if (!event.isTrusted || fileDrag.length === 0 || !given || given.types.includes("Files")) return;
      event.stopImmediatePropagation();
      const data = new DataTransfer();
      for (const type of fileDrag) data.items.add(new File([], "", {type: type}));
      data.effectAllowed = given.effectAllowed;
      data.dropEffect = given.dropEffect;
      const before = data.dropEffect;
      const init = initOf(event);
      init.dataTransfer = data;
      const replaced = new DragEvent(kind, init);
      if (!event.target.dispatchEvent(replaced)) {
        event.preventDefault();
        // Only the page's own choice: the engine keeps its operation otherwise.
        if (data.dropEffect !== before) given.dropEffect = data.dropEffect;
      }
    }, true);
  }
  addEventListener("drop", (event) => {
    fileDrag = [];
    const given = event.dataTransfer;
    if (!event.isTrusted || !given || given.files.length > 0 || !given.types.includes("text/uri-list")) return;
    const texts = given.types.map((type) => [type, given.getData(type)]);
    const target = event.target;
    const init = initOf(event);
    event.preventDefault();
    event.stopImmediatePropagation();
    const replay = (files) => {
      const data = new DataTransfer();
      for (const f of files) {
        try { data.items.add(new File([bytesOf(f.data)], f.name, {type: f.type})); } catch (e) { /* left out */ }
      }
      if (files.length === 0) for (const [type, text] of texts) if (text) data.setData(type, text);
      init.dataTransfer = data;
      (target && target.isConnected ? target : document.body).dispatchEvent(new DragEvent("drop", init));
    };
    handler.postMessage(String(location.href)).then(
      (answer) => replay(answer && Array.isArray(answer.files) ? answer.files : []), () => replay([]));
  }, true);
})();)JS";

using Clock = std::chrono::steady_clock;

struct DropState {
  std::vector<std::string> paths;  // the local files of the drag over the view
  std::optional<Clock::time_point> dropped;  // when the user let go over the view
  bool told = false;  // the script world was told of files being dragged
};

void tell_world(WebKitWebView* view, const nlohmann::json& types) {
  const std::string call = "emberwickFileDrag(" + types.dump() + ")";
  // Sent before the engine passes the drag on, so the page's first drag event sees it.
  webkit_web_view_evaluate_javascript(view, call.c_str(), -1, kWorld, nullptr, nullptr, nullptr, nullptr);
}

// The types the stand-ins show: guessed from the names alone, nothing is read yet.
nlohmann::json guessed_types(const std::vector<std::string>& paths) {
  nlohmann::json types = nlohmann::json::array();
  for (const auto& path : paths) {
    if (types.size() >= kDropFilesLimit) break;
    gboolean uncertain = FALSE;
    GCharPtr content_type(g_content_type_guess(path.c_str(), nullptr, 0, &uncertain));
    GCharPtr mime(content_type && !uncertain ? g_content_type_get_mime_type(content_type.get()) : nullptr);
    types.push_back(mime ? mime.get() : "");
  }
  return types;
}

bool on_official_page(WebKitWebView* view) {
  return classify_page(committed_page_uri(view), official_server_origins()) == PageKind::Official;
}

std::vector<std::string> local_paths(GtkSelectionData* selection) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(selection);
  for (gchar** uri = uris; uri && *uri; ++uri) {
    GCharPtr path(g_filename_from_uri(*uri, nullptr, nullptr));
    if (path) paths.emplace_back(path.get());
  }
  g_strfreev(uris);
  return paths;
}

// The whole file if it holds at most `limit` bytes: it may have grown since it was looked at.
std::optional<std::string> read_at_most(const std::string& path, std::uint64_t limit) {
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GError* raw = nullptr;
  GObjectPtr<GFileInputStream> stream(g_file_read(file.get(), nullptr, &raw));
  GErrorPtr error(raw);
  if (!stream) return std::nullopt;
  std::string bytes;
  char chunk[64 * 1024];
  for (;;) {
    const gssize got = g_input_stream_read(G_INPUT_STREAM(stream.get()), chunk, sizeof chunk, nullptr, nullptr);
    if (got < 0) return std::nullopt;
    if (got == 0) return bytes;
    if (bytes.size() + static_cast<std::uint64_t>(got) > limit) return std::nullopt;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

// The files as the page gets them: name, type and bytes; no path.
nlohmann::json read_files(const std::vector<std::string>& paths) {
  std::vector<FileSeen> seen;
  for (const auto& path : paths) {
    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GError* raw = nullptr;
    GObjectPtr<GFileInfo> info(g_file_query_info(file.get(),
                                                 G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_STANDARD_SIZE,
                                                 G_FILE_QUERY_INFO_NONE, nullptr, &raw));
    GErrorPtr error(raw);
    GCharPtr name(g_path_get_basename(path.c_str()));
    FileSeen entry{name ? name.get() : "", 0, false};
    if (info) {
      entry.regular = g_file_info_get_file_type(info.get()) == G_FILE_TYPE_REGULAR;
      entry.size = static_cast<std::uint64_t>(std::max<goffset>(0, g_file_info_get_size(info.get())));
    }
    seen.push_back(std::move(entry));
  }
  nlohmann::json files = nlohmann::json::array();
  std::uint64_t budget = kTransferBytesLimit;
  for (std::size_t i : files_to_hand_over(seen)) {
    auto bytes = read_at_most(paths[i], budget);
    if (!bytes) continue;
    budget -= bytes->size();
    const auto* data = reinterpret_cast<const guchar*>(bytes->data());
    gboolean uncertain = FALSE;
    GCharPtr content_type(g_content_type_guess(seen[i].name.c_str(), data, bytes->size(), &uncertain));
    GCharPtr mime(content_type ? g_content_type_get_mime_type(content_type.get()) : nullptr);
    GCharPtr encoded(g_base64_encode(data, bytes->size()));
    files.push_back({{"data", encoded.get()}, {"name", seen[i].name},
                     {"type", mime && !uncertain ? mime.get() : ""}});
  }
  return files;
}

}  // namespace

void connect_file_drop(WebKitWebView* view, WebKitUserContentManager* content) {
  auto* state = new DropState;
  g_object_set_data_full(G_OBJECT(view), kStateKey, state, [](gpointer p) { delete static_cast<DropState*>(p); });

  install_transfer_script(content, kWorld, kHandler, kDropScript);

  // Seen before the engine's own handlers, which go on as ever.
  connect_signal<std::function<void(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint)>,
                 GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint>(
      GTK_WIDGET(view), "drag-data-received",
      [view, state](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint) {
        if (!selection || gtk_selection_data_get_length(selection) < 0) return;
        GCharPtr target(gdk_atom_name(gtk_selection_data_get_target(selection)));
        if (!target || std::string_view(target.get()) != "text/uri-list") return;
        state->paths = local_paths(selection);
        state->told = !state->paths.empty() && on_official_page(view);
        tell_world(view, state->told ? guessed_types(state->paths) : nlohmann::json::array());
      });
  connect_signal<std::function<gboolean(GtkWidget*, GdkDragContext*, gint, gint, guint)>, GtkWidget*,
                 GdkDragContext*, gint, gint, guint>(
      GTK_WIDGET(view), "drag-drop", [state](GtkWidget*, GdkDragContext*, gint, gint, guint) -> gboolean {
        state->dropped = Clock::now();
        return FALSE;
      });
  // A leave comes before a drop too: only a drag that went away without one ends here.
  connect_signal<std::function<void(GtkWidget*, GdkDragContext*, guint)>, GtkWidget*, GdkDragContext*, guint>(
      GTK_WIDGET(view), "drag-leave", [view, state](GtkWidget*, GdkDragContext*, guint) {
        if (!state->told) return;
        GObjectPtr<WebKitWebView> held(WEBKIT_WEB_VIEW(g_object_ref(view)));
        run_on_main([held = std::shared_ptr<WebKitWebView>(held.release(), g_object_unref), state] {
          if (follows_gesture(state->dropped, Clock::now()) || !state->told) return;
          state->told = false;
          state->paths.clear();
          tell_world(held.get(), nlohmann::json::array());
        });
      });

  connect_signal<std::function<gboolean(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*)>,
                 WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*>(
      content, ("script-message-with-reply-received::" + std::string(kHandler)).c_str(),
      [view, state](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply) -> gboolean {
        const bool official = on_official_page(view);
        const bool users = follows_gesture(state->dropped, Clock::now());
        state->dropped.reset();
        state->told = false;
        std::vector<std::string> paths = std::exchange(state->paths, {});
        nlohmann::json files = official && users ? read_files(paths) : nlohmann::json::array();
        const std::string text = nlohmann::json{{"files", std::move(files)}}.dump();
        GObjectPtr<JSCValue> result(jsc_value_new_from_json(jsc_value_get_context(message), text.c_str()));
        webkit_script_message_reply_return_value(reply, result.get());
        return TRUE;
      });
}

}  // namespace ew
