#pragma once
#include "foundation/http_server.hpp"

namespace rediru {

// The service runs code for whoever calls it, and any web page in the user's browser can reach
// 127.0.0.1: every request whose Host is not a loopback name, whose Origin is present and not a
// loopback origin, or whose Sec-Fetch-Site is "cross-site" is refused with 403 in the plain error
// form. Local programs (no Origin) and pages served from loopback origins pass.
fdn::http::Middleware loopback_guard();

}  // namespace rediru
