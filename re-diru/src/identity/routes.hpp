#pragma once
// The HTTP side of the identity session check, as the route table attaches it:
//   GET /api/auth/rovoze/me    get_rovoze_session
#include <memory>

#include "foundation/http_server.hpp"
#include "identity/exchange.hpp"
#include "service_core/environment.hpp"

namespace rediru {

struct IdentityContext {
    std::shared_ptr<const Environment> environment;  // ROVOZE_ORIGIN, ROVOZE_PUBLIC_ORIGIN
    // How long the authority may take to answer with a status; tests shorten it.
    std::chrono::milliseconds timeout = kIdentityTimeout;
};

// Reads only the Authorization header. The outbound call runs on the runtime's outbound pool.
fdn::http::Task<fdn::http::Response> get_rovoze_session(const IdentityContext& ctx, fdn::http::Request& req);

}  // namespace rediru
