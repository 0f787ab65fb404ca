#pragma once
// What joins the pack store and the supervisor: finishing an upgrade (its service started again),
// the hooks the install road uses, pending upgrades applied on request, the launcher's listing, the
// windowless destination opener and the resident packs of a packaged shell.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "packs/pack_store.hpp"
#include "supervisor/supervisor.hpp"

namespace lwcore {

// Refuses a held-back outcome, removes superseded trees, starts a released service again (with its
// folder) and logs the outcome ("immediate upgrade"). The caller has dropped the pack guard.
fdn::Result<void> finish_pack_upgrade(const SupervisorContext& context, std::string_view pack_id,
                                      const InstallOutcome& outcome, const ReleaseResult& release);

// The install road's release and finishing steps, bound to this shell's supervisor.
PackServiceHooks pack_service_hooks(const SupervisorContext& context);

// list_packs: the packs of the runtime manifest with their install and service state.
fdn::Result<fdn::json::Value> list_packs(const SupervisorContext& context);
// apply_pending_upgrade: the held-back tree of a pack made live, its service started again.
fdn::Result<fdn::json::Value> apply_pending_upgrade(const SupervisorContext& context, const std::string& pack_id);

// The pack's service without a window: {ok, port, outcome} ("spawned", "already_ours",
// "adopted_foreign").
fdn::Result<fdn::json::Value> open_destination_without_window(const SupervisorContext& context, std::string_view pack_id,
                                                              const std::optional<std::string>& dir = std::nullopt);

// The ids, in order, other than "team" that the manifest knows and that have a service.
std::vector<std::string> list_backend_pack_ids(const std::vector<std::string>& ids, const Installation& installation);

// A packaged shell's start: pending upgrades finished, missing default packs installed, older ones
// upgraded, then every default pack's service started. Logs only; returns at once from a stage.
void start_resident_packs(const SupervisorContext& context);

}  // namespace lwcore
