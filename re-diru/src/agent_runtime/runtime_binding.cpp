/*
 * Holds the rules that tie a runtime command, a facade answer and a query to one stored plan
 * record. check_runtime_binding finds the record a query may act on, the envelope and tombstone
 * predicates decide whether an answer belongs to it, and apply_runtime_observation and
 * clear_pending_command change its mutable part. The remaining functions build the paths, query
 * pairs and JSON members that name the same record to the facade. Apart from
 * check_runtime_binding, which takes the authority lock, the functions work just on their
 * arguments.
 */
#include "agent_runtime/runtime_binding.hpp"

#include <array>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "foundation/http_server.hpp"
#include "agent_runtime/admission.hpp"
#include "agent_runtime/answer_checks.hpp"

namespace rediru::capability {

namespace {

bool same_optional(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// The part of an answer that must be present and equal in the lenient check as well as the strict
// one. One differing digest is enough to refuse the envelope.
bool binds_immutables(const AgentRuntimeEnvelope& e, const RuntimePlanRecord& r) {
    return e.flow_ref == r.identity.flow_ref && e.version == r.identity.version && e.plan_digest == r.plan_digest &&
           e.exec_digest == r.exec_digest && e.bundle_sha256 == r.bundle_sha256 && e.app_id == r.app_id &&
           e.permission_digest == r.permission_digest;
}

}  // namespace

// Matches exact lower-case words and accepts both spellings, "canceled" and "cancelled". A status
// outside the list, including "unknown", counts as not terminal.
bool is_terminal_run_status(std::string_view status) {
    static constexpr std::array<std::string_view, 9> kTerminal{"done",      "error",     "failed",
                                                               "stopped",   "canceled",  "completed",
                                                               "cancelled", "succeeded", "delivered"};
    for (auto t : kTerminal)
        if (status == t) return true;
    return false;
}

QueryPairs plan_snapshot_query_pairs(const RuntimePlanRecord& r) {
    return {{"appId", r.app_id},
            {"runId", r.run_id.value_or("")},
            {"flowRef", r.identity.flow_ref},
            {"version", r.identity.version},
            {"planDigest", r.plan_digest},
            {"execDigest", r.exec_digest},
            {"bundleSha256", r.bundle_sha256},
            {"workspaceRootDigest", r.identity.workspace_root_digest},
            {"permissionDigest", r.permission_digest}};
}

// The pending members are reset as a group. A leftover one would describe a command that is no
// longer pending.
void clear_pending_command(RuntimePlanRecord& r) {
    r.pending_operation.reset();
    r.pending_command_id.reset();
    r.pending_observed_graph_digest.reset();
    r.pending_observed_status.reset();
    r.pending_target_node_id.reset();
    r.pending_previous_run_id.reset();
}

// Lenient form: an absent workspace digest, instance id or run id passes, a present one must
// match. With "i-1" recorded, no instance id passes and "i-2" fails; with none recorded, a present
// id also fails.
bool envelope_binds_plan(const AgentRuntimeEnvelope& e, const RuntimePlanRecord& r) {
    if (!binds_immutables(e, r)) return false;
    if (e.workspace_root_digest && *e.workspace_root_digest != r.identity.workspace_root_digest) return false;
    if (e.instance_id && e.instance_id != r.instance_id) return false;
    if (e.run_id && e.run_id != r.run_id) return false;
    return true;
}

// Strict form: a missing workspace digest fails. The instance id is compared if the caller passes
// one, and the run id is left to the caller, since a launch or rerun brings a new one.
bool envelope_binds_plan_strict(const AgentRuntimeEnvelope& e, const RuntimePlanRecord& r,
                                const std::optional<std::string>& instance_id) {
    return binds_immutables(e, r) && e.workspace_root_digest == r.identity.workspace_root_digest &&
           (!instance_id || e.instance_id == instance_id);
}

// Replaces the earlier observation as a whole. A missing status becomes "unknown", and a missing
// graph clears the stored one, so graph and digest come from the same envelope.
void apply_runtime_observation(RuntimePlanRecord& r, const AgentRuntimeEnvelope& e) {
    r.status = e.status.value_or("unknown");
    r.runtime_graph = e.runtime_graph;
    r.graph_digest = e.graph_digest;
    r.updated_at = e.observed_at;
}

// Compares the binding plus the instance and run ids. Status, graph, pending command and update
// time are left out because they change while the binding stays the same.
bool same_plan_binding(const RuntimePlanRecord& a, const RuntimePlanRecord& b) {
    const auto& x = a.identity;
    const auto& y = b.identity;
    return a.plan_key == b.plan_key && x.tenant_id == y.tenant_id && x.account_id == y.account_id &&
           x.project_id == y.project_id && x.task_id == y.task_id && x.workspace_id == y.workspace_id &&
           x.device_id == y.device_id && x.worker_node_id == y.worker_node_id &&
           x.workspace_mount_id == y.workspace_mount_id && x.runtime_generation == y.runtime_generation &&
           x.flow_ref == y.flow_ref && x.version == y.version && x.source_digest == y.source_digest &&
           a.plan_digest == b.plan_digest && a.exec_digest == b.exec_digest && a.bundle_sha256 == b.bundle_sha256 &&
           a.app_id == b.app_id && a.permission_digest == b.permission_digest &&
           same_optional(a.instance_id, b.instance_id) && same_optional(a.run_id, b.run_id);
}

bool tombstone_matches_command(const RuntimeCommandTombstone& t, std::string_view operation,
                               std::string_view command_id, const RuntimePlanRecord& r) {
    // A tombstone for a runtime command carries a record and no plan intent; one with an intent
    // belongs to the plan route. The record's presence is tested before it is dereferenced.
    return t.schema == kCommandTombstoneSchema && t.operation == operation && t.command_id == command_id &&
           t.plan_key == r.plan_key && !t.plan_intent && t.runtime_record && same_plan_binding(r, *t.runtime_record) &&
           is_failed_receipt_for(t.envelope, operation, command_id) && envelope_binds_plan(t.envelope, r);
}

bool carries_pending(const RuntimePlanRecord& r, std::string_view operation, std::string_view command_id) {
    // An empty optional equals no string, not even an empty one, so a record with nothing pending
    // does not match.
    return r.pending_operation == operation && r.pending_command_id == command_id;
}

// Percent-encodes everything except letters, digits, "-", ".", "_" and "~", so slashes and
// question marks in an id cannot alter the URL.
std::string facade_path_segment(std::string_view id) {
    return boost::urls::encode(id, boost::urls::unreserved_chars);
}

std::string facade_snapshot_path(std::string_view instance_id, const QueryPairs& pairs) {
    return "/api/rovoze/runtime/instances/" + facade_path_segment(instance_id) + "/snapshot?" +
           fdn::http::form_serialize(pairs);
}

// Keeps ASCII letters, digits and underscores of the plan key and drops the rest. Prefix "stop_"
// with key "a:b-1" gives "stop_ab1". The same inputs give the same id, so a repeated call names
// the same command.
std::string derived_command_id(std::string_view prefix, std::string_view plan_key) {
    std::string id(prefix);
    for (char ch : plan_key)
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_') id.push_back(ch);
    return id;
}

fdn::json::Value plan_binding_members(const RuntimePlanRecord& r, std::string_view command_id) {
    fdn::json::Value v = fdn::json::Value::object();
    v.set("appId", r.app_id);
    v.set("bundleSha256", r.bundle_sha256);
    v.set("commandId", command_id);
    v.set("execDigest", r.exec_digest);
    v.set("flowRef", r.identity.flow_ref);
    v.set("permissionDigest", r.permission_digest);
    v.set("planDigest", r.plan_digest);
    v.set("version", r.identity.version);
    v.set("workspaceRootDigest", r.identity.workspace_root_digest);
    return v;
}

fdn::json::Value facade_instance_command_body(const RuntimePlanRecord& r, std::string_view command_id,
                                              std::string_view instance_id) {
    fdn::json::Value v = plan_binding_members(r, command_id);
    v.set("instanceId", instance_id);
    // Goes through text_or_null, so a missing run id is passed on as an absent value and not as an
    // empty string, unlike in the snapshot query.
    v.set("runId", text_or_null(r.run_id));
    return v;
}

RuntimePlanOutputs plan_outputs_of(const RuntimePlanRecord& r) {
    // Positional: plan, exec and bundle digests, then the app id. Callers compare the result as a
    // whole with the outputs of a query.
    return {r.plan_digest, r.exec_digest, r.bundle_sha256, r.app_id};
}

// Checks the request's form without the lock, then finds the current generation and the plan
// record under it. The result is a copy, so the caller can use it after the lock is gone but must
// check again before writing.
fdn::http::Task<fdn::Result<RuntimePlanRecord>> check_runtime_binding(const CapabilityAuthority& authority,
                                                                      const RuntimeFacadeConfig& facade,
                                                                      const VerifiedCapabilityContext& c,
                                                                      const RuntimeBindingRequest& q) {
    if (auto ok = check_runtime_configured(facade, q.lineage.device_id, q.lineage.worker_node_id); !ok)
        co_return fdn::fail(ok.error());
    if (q.lineage.runtime_generation == 0 || !is_lower_hex_digest(q.lineage.source_digest) ||
        !is_lower_hex_digest(q.outputs.plan_digest) || !is_lower_hex_digest(q.outputs.exec_digest) ||
        !is_lower_hex_digest(q.outputs.bundle_sha256) || !is_lower_hex_digest(q.permission_digest))
        co_return fdn::fail("runtime control requires exact immutable digests and generation", 400,
                            "AGENT_RUNTIME_BINDING_INVALID");
    const std::string lineage = runtime_lineage_key(c, q.lineage);
    const std::string key = runtime_plan_key(lineage, q.lineage);

    auto lock = co_await lock_authority_state(authority);
    const auto& state = lock.state();
    auto generation = state.runtime_generations.find(lineage);
    // The generation must be equal, and a lineage with none recorded is refused. If 3 is current,
    // both 2 and 4 get the 409; the plan route, by contrast, lets a newer generation through.
    if (generation == state.runtime_generations.end() || generation->second != q.lineage.runtime_generation)
        co_return fdn::fail("control does not match the current Task Runtime generation", 409,
                            "AGENT_RUNTIME_GENERATION_STALE");
    auto stored = state.runtime_plans.find(key);
    if (stored == state.runtime_plans.end())
        co_return fdn::fail("the exact local Runtime binding is unknown", 404, "AGENT_RUNTIME_BINDING_UNKNOWN");
    const RuntimePlanRecord& r = stored->second;
    // The key alone is not trusted to identify the plan: identity, outputs and permission digest
    // are compared again, so a query with one changed digest is refused even though its record
    // exists.
    const bool same = identity_names_lineage(r.identity, c, q.lineage) && plan_outputs_of(r) == q.outputs &&
                      r.permission_digest == q.permission_digest;
    if (!same)
        co_return fdn::fail("runtime control attempted to change the durable Task/Device/flow binding", 409,
                            "AGENT_RUNTIME_BINDING_MISMATCH");
    co_return r;
}

}  // namespace rediru::capability
