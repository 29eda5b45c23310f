#pragma once
// Which page may call which native command. Only the launcher page, served from
// the asset scheme, may call anything; remote pages reach the client through
// reserved navigations instead.
#include <expected>
#include <string>
#include <string_view>

namespace ew {

enum class OriginClass { Local, Remote };

// Local iff the page is on the asset scheme's origin, in its bare-scheme form or
// its http/https ".localhost" form. Anything that does not parse is remote.
OriginClass classify_origin(std::string_view page_url);

// Admits or refuses one call before dispatch. Shell operations are named
// "group|operation"; the client's own commands carry no group.
std::expected<void, std::string> admit(std::string_view command, OriginClass origin, std::string_view window_label);

}  // namespace ew
