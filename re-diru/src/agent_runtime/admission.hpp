#pragma once
// The checks every agent-runtime route makes before it touches the authority state or the facade,
// and the keys it files its records under. Failures are errors with a status and an
// "AGENT_RUNTIME_" code (or the physical-lease check's own), answered in the capability error form.
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "agent_runtime/facade_config.hpp"
#include "rovoze_capability/gate/verified_context.hpp"
#include "rovoze_capability/model/permission_ceiling.hpp"
#include "rovoze_capability/model/runtime_binding_members.hpp"
#include "rovoze_capability/plan_codecs/command_tombstone.hpp"
#include "rovoze_capability/plan_codecs/runtime_identity.hpp"
#include "workspace/context.hpp"

namespace rediru::capability {

// 1 to 512 bytes, no control character, no "/" and no "\"; else 400 AGENT_RUNTIME_SCOPE_INVALID
// "<member> must be one bounded opaque identifier".
fdn::Result<> check_opaque_identifier(std::string_view member, std::string_view value);
// The request's device and worker node, then whether the facade settings are complete (503
// AGENT_RUNTIME_UNCONFIGURED; the recorded failure itself is not told).
fdn::Result<> check_runtime_configured(const RuntimeFacadeConfig& config, std::string_view device_id,
                                       std::string_view worker_node_id);
// The signed idempotency key was made for exactly this command under this claim and epoch.
bool command_idempotency_matches(std::string_view command_id, const VerifiedCapabilityContext& context);
// SHA-256 as 64 lower-case hex digits, without a label.
std::string plain_digest(std::string_view bytes);
// The keys the plan a request names is filed under: its lineage (the caller's scope, device and
// worker node), and within it the flow, version and generation.
std::string runtime_lineage_key(const VerifiedCapabilityContext& context, const RuntimeLineageBinding& lineage);
std::string runtime_plan_key(std::string_view lineage_key, const RuntimeLineageBinding& lineage);
// The stored identity is the caller's scope on exactly the lineage a request names.
bool identity_names_lineage(const RuntimeIdentity& identity, const VerifiedCapabilityContext& context,
                            const RuntimeLineageBinding& lineage);

struct WorkspaceBinding {
    std::string workspace_root;
    std::string workspace_root_digest;
};

// The canonical root the runtime works in: the signed lease's own isolated folder, else the
// registered mount's root, each proven an existing folder that is no link and still resolves where
// it was recorded.
fdn::http::Task<fdn::Result<WorkspaceBinding>> bind_runtime_workspace(WorkspaceContext& workspace,
                                                                      const VerifiedCapabilityContext& context,
                                                                      std::string mount_id);
// bind_runtime_workspace, then 409 AGENT_RUNTIME_WORKSPACE_BINDING_MISMATCH with `changed` when the
// root it gives, or that root's digest, is no longer the one the plan was bound with.
fdn::http::Task<fdn::Result<>> check_recorded_workspace(WorkspaceContext& workspace,
                                                        const VerifiedCapabilityContext& context, std::string mount_id,
                                                        const RuntimeIdentity& recorded, std::string changed);

bool tombstone_matches_plan_command(const RuntimeCommandTombstone& tombstone, const RuntimePlanIntent& intent,
                                    std::string_view command_id);

// The ports a planned app must never be allowed to reach: this service's, the session broker's
// and the facade's.
struct ReservedPorts {
    std::uint16_t own = 0;
    std::uint16_t facade = 0;
};

// The ceiling in normal form (each list trimmed, checked, sorted, without repeats), its workspace
// globs relative and confined, its network targets loopback hosts on no reserved port,
// and the signed digest equal to the normal form's.
fdn::Result<RuntimePermissionCeiling> check_permission_ceiling(const RuntimePermissionCeiling& ceiling,
                                                               std::string_view permission_digest,
                                                               ReservedPorts reserved);
bool workspace_globs_are_safe(const std::vector<std::string>& globs);
bool network_targets_are_loopback(const std::vector<std::string>& targets, ReservedPorts reserved);

}  // namespace rediru::capability
