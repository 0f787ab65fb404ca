#pragma once
#include <cstdint>

#include "foundation/http_server.hpp"

namespace rediru {

// The service runs code for whoever calls it, and any web page in the user's browser can reach
// 127.0.0.1: every request whose Host is not a loopback name, whose Origin is present and not a
// loopback origin, or whose Sec-Fetch-Site is "cross-site" is refused with 403 in the plain error
// form. Local programs (no Origin) and pages served from loopback origins pass.
//
// A page on another loopback port is still another site, and a browser sends its simple POSTs
// (text/plain, forms, beacons) without asking first. So a request that changes state (any method
// but GET and HEAD) and carries a browser's marks (an Origin or a Sec-Fetch-* header) is served
// only when its Origin is the service's own ("http://127.0.0.1:<own_port>", "http://localhost:…",
// "http://[::1]:…") and its Sec-Fetch-Site, when present, is "same-origin" or "none". Callers that
// send neither mark (the shell, scripts) pass as before.
//
// The page "/" holds nothing and changes nothing: a GET of it passes with any Origin and
// Sec-Fetch-Site, so a link to it from elsewhere opens it; its Host is still checked.
fdn::http::Middleware loopback_guard(std::uint16_t own_port);

// Headers for every reply: no content sniffing, and a policy that runs nothing and lets no other
// page frame the reply. The page "/" replaces the policy with its own (page_security_policy).
fdn::http::Headers browser_reply_headers();

}  // namespace rediru
