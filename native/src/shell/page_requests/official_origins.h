#pragma once
// Whose page is this: the launcher's, one of the client's own Gateway servers', or
// another's. Pure; the web-view glue asks it about the page a request comes from
// or a navigation goes to.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ew {

// The launcher page, a page of an official Gateway origin, or anything else.
enum class PageKind { Launcher, Official, Other };

// The launcher page: the asset scheme's origin, in its bare-scheme form or its
// http/https ".localhost" form. Anything that does not parse is not it.
bool is_launcher_page(std::string_view page_url);

// "scheme://host[:port]" of an http or https address: lower case, the scheme's
// default port left out, an IPv6 host in brackets; empty for anything else.
std::string web_origin(std::string_view url);

// Both on the launcher's origin, or both on the same web origin.
bool same_page_origin(std::string_view a, std::string_view b);

// The default and the fallback server origins the client was built with, in the
// form web_origin gives, repeats left out.
const std::vector<std::string>& official_server_origins();

PageKind classify_page(std::string_view page_url, std::span<const std::string> official_origins);

}  // namespace ew
