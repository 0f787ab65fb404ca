#pragma once
// What re-diru can see of the local factory service (registry id "factory"): its runtime status
// as the service itself reports it, and the component index it keeps under the Tessery root. Every
// source that fails is described inside the document.
#include "catalog/context.hpp"
#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "foundation/json.hpp"

namespace rediru {

// {"available":false,"error"} when the registry cannot be used or gives the factory no realPort;
// otherwise {"available":true,"components","runtime","url"}. Fails only when the service is
// stopping.
fdn::http::Task<fdn::Result<fdn::json::Value>> build_factory_summary(CatalogContext& ctx);

}  // namespace rediru
