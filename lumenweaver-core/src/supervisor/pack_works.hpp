#pragma once
// Works of the desktop commands that need both the pack store and the supervisor table (not in this
// build: they answer kPackStoreNotAvailableCode).
#include <string>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "supervisor/supervisor.hpp"

namespace lwcore {

// list_packs: the packs of the runtime manifest with their install and service state.
fdn::Result<fdn::json::Value> list_packs(const SupervisorContext& context);
// apply_pending_upgrade: the held-back tree of a pack made live.
fdn::Result<fdn::json::Value> apply_pending_upgrade(const SupervisorContext& context, const std::string& pack_id);

}  // namespace lwcore
