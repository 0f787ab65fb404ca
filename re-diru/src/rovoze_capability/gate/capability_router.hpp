#pragma once
// The capability API that the service nests under "/api/rovoze".
#include "foundation/http_server.hpp"

namespace rediru {

// Routes relative to the nest prefix, behind the capability request gate, plus the ungated
// challenge route.
fdn::http::Router capability_router();

}  // namespace rediru
