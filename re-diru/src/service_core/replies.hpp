#pragma once
// The two JSON forms in which re-diru answers a failure, each written by one function only. A
// request that cannot be read (body, JSON, query string) is answered in the framework's plain-text
// form instead: fdn::http::body_rejection. Both writers add the error's reply parts: its headers to
// the reply, its members to the body beside "error" and "ok", which stay the writer's own.
#include "foundation/error.hpp"
#include "foundation/http_server.hpp"

namespace rediru {

// The plain error form of the main routes: the error's status (500 when it has none) with
// {"error":<text>,"ok":false}, content type application/json.
fdn::http::Response error_reply(const fdn::Error& error);

// The capability error form of the routes under /api/rovoze: the error's status (500 when it has
// none) with {"error":{"code":<code>,"message":<text>},"ok":false}, content type application/json.
fdn::http::Response capability_error_reply(const fdn::Error& error);

}  // namespace rediru
