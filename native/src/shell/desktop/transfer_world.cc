/*
 * Joins the official origins, shared helpers and the caller's script into one source, then
 * installs it with its message handler in the same script world.
 */
#include "shell/desktop/transfer_world.h"

#include <string>

#include <nlohmann/json.hpp>

#include "shell/page_requests/official_origins.h"

namespace ew {
namespace {

constexpr std::string_view kPrelude = R"JS(// The client's message handler of that name, on official pages only: other sites
// keep the engine's events as they are.
const officialHandler = (name) => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[name];
  return handler && OFFICIAL_ORIGINS.includes(location.origin) ? handler : null;
};
const bytesOf = (base64) => {
  const raw = atob(base64);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
};
)JS";

}  // namespace

void install_transfer_script(WebKitUserContentManager* content, std::string_view world, std::string_view handler,
                             std::string_view script) {
  // A JSON array of strings is also a valid JavaScript array literal, so dump() does the quoting.
  // The constant comes first because the caller's script may read it as soon as it runs.
  const std::string source = "const OFFICIAL_ORIGINS = " + nlohmann::json(official_server_origins()).dump() +
                             ";\n" + std::string(kPrelude) + std::string(script);
  // A string_view need not end in a null byte, which the C calls require.
  const std::string world_name(world);
  WebKitUserScript* user_script =
      webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world_name.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  // The manager holds its own reference, so ours is dropped here.
  webkit_user_script_unref(user_script);
  // Registered for the same world, or officialHandler would find no handler there.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(handler).c_str(),
                                                                         world_name.c_str());
}

}  // namespace ew
