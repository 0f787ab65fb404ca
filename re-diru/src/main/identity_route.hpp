#pragma once
#include "foundation/http_server.hpp"

namespace rediru {

// GET "/api/auth/rovoze/me". Uses nothing of the shared state; reads only the Authorization header.
fdn::http::Task<fdn::http::Response> get_rovoze_session(fdn::http::Request& req);

}  // namespace rediru
