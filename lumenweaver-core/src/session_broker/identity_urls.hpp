#pragma once
// The fixed rules for every URL that leads to the identity website or comes back from it. Pure
// functions: no files, no environment, no shared state. URLs are read by foundation's URL module;
// query strings as form data.
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace lwcore {

// "https://host[:port]", or "http://" for the hosts 127.0.0.1 and localhost; the scheme's default
// port left out, no path and no trailing "/". White space around the text is ignored.
fdn::Result<std::string> normalize_identity_origin(std::string_view text);

// Exactly 64 ASCII hexadecimal digits, either case.
bool is_handoff_ticket(std::string_view ticket);

// "{origin}/?handoff={ticket}&handoff_audience=rovoze".
fdn::Result<std::string> website_handoff_url(std::string_view origin, std::string_view ticket);

// A "lumenweaver:" URL (any letter case) whose host is exactly "auth"; path and query not looked at.
bool is_auth_callback_url(std::string_view text);

// The root of one of the allowed origins with exactly the query core_auth=1 (the sign-in page), or
// with exactly handoff=<ticket> and handoff_audience=rovoze in either order (the handoff page).
bool is_identity_page_url(std::string_view url, const std::vector<std::string>& allowed_origins);

}  // namespace lwcore
