#pragma once
#include <cstddef>

#include "foundation/http_server.hpp"
#include "main/assembly.hpp"

namespace rediru {

// Largest upload the bundle-install route takes; every other route reads at most the server's
// default of 2,097,152 bytes.
inline constexpr std::size_t kBundleUploadLimit = 268'435'456;

// The service's router: the 24 main routes in their order, the capability API nested under
// "/api/rovoze", and the loopback guard over everything.
fdn::http::Router build_router(const ServiceParts& parts);

}  // namespace rediru
