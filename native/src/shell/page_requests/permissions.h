#pragma once
// Which page may call which native command. Only the launcher page, served from
// the asset scheme, may call anything; remote pages reach the client through
// reserved navigations instead.
#include <expected>
#include <string>
#include <string_view>

#include "shell/page_requests/official_origins.h"

namespace ew {

// Admits or refuses one call before dispatch. `caller` is the kind of page the
// bridge vouches for. Shell operations are named "group|operation"; the client's
// own commands carry no group.
std::expected<void, std::string> admit(std::string_view command, PageKind caller, std::string_view window_label);

}  // namespace ew
