#pragma once
// Starting a service of the registry as a detached child of re-diru, its output appended to
// "state/service-logs/<id>.log" under the state root. Nothing is kept of the child: whether it runs
// is judged later by probing its port.
#include <cstdint>
#include <optional>
#include <string>

#include "catalog/context.hpp"
#include "foundation/error.hpp"
#include "foundation/executors.hpp"

namespace rediru {

struct StartedService {
    std::string id;
    std::string log;                  // the log file's path text
    std::optional<std::uint16_t> port;  // the start port, when the service has one
};

// Refusals carry their status: 500 registry unreadable or invalid, 404 id not in the registry, 400
// id unusable as a file name or no launch command, 409 the start port accepts connections already,
// 500 log folder, log file or spawn failure.
fdn::http::Task<fdn::Result<StartedService>> start_registry_service(CatalogContext& ctx, std::string id);

}  // namespace rediru
