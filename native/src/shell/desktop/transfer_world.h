#pragma once
// The page side of the client's paste and drop: a script in a world of its own in
// the top frame, told the official origins and given one way to turn the bytes the
// client sends into a File's contents.
#include <string_view>

#include <webkit2/webkit2.h>

namespace ew {

// Installs `script` (which may use OFFICIAL_ORIGINS, officialHandler(name) and
// bytesOf(base64)) in `world`
// with a message handler named `handler` that answers with a reply.
void install_transfer_script(WebKitUserContentManager* content, std::string_view world, std::string_view handler,
                             std::string_view script);

}  // namespace ew
