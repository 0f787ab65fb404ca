/*
 * Settles commands whose outcome is in doubt by asking the facade for their terminal receipt and
 * applying it to the local state. The entry point validates the query and derives the lookup keys,
 * then splits: plan commands are matched against a durable intent, the other operations against
 * the pending command of a bound plan record. Both paths look for a stored rejection before asking
 * the facade, and both recheck the context before the answer is used. The authority lock is
 * dropped before the facade is called, so the later write has to cope with another query that
 * settled the command first.
 */
#include <array>

#include "agent_runtime/admission.hpp"
#include "agent_runtime/agent_runtime.hpp"
#include "agent_runtime/answer_checks.hpp"
#include "agent_runtime/command_steps.hpp"
#include "agent_runtime/debug_checks.hpp"
#include "agent_runtime/facade_client.hpp"
#include "agent_runtime/guarded_handler.hpp"
#include "agent_runtime/plan_binding.hpp"
#include "agent_runtime/runtime_binding.hpp"
#include "rovoze_capability/model/digests.hpp"
#include "agent_runtime/runtime_codecs/runtime_queries.hpp"
#include "service_core/replies.hpp"

namespace rediru::capability {

namespace {

using fdn::http::Response;
using fdn::http::Task;

constexpr std::string_view kReceiptQuerySchema = "rovoze.agent-app.receipt-query.v1";

// Lookup keys derived once per query. The plan key is built from the lineage key, and the terminal
// key from the operation and command id, which makes tombstones specific to one command.
struct Keys {
    std::string lineage;
    std::string plan;
    std::string terminal;
};

bool is_operation_word(std::string_view op) {
    // The bounds are the lengths of the shortest and longest words: "plan" and "stop" have 4
    // characters, "node-result" has 11. A new word outside that range needs the bounds changed
    // too, or it is refused before the loop.
    if (op.size() < 4 || op.size() > 11) return false;
    static constexpr std::array<std::string_view, 7> kWords{"plan", "launch", "stop", "pause", "resume", "rerun",
                                                            "node-result"};
    for (std::string_view word : kWords)
        if (op == word) return true;
    return false;
}

Response mismatch(std::string_view code, std::string message) { return runtime_error_reply(409, code, std::move(message)); }

// An indeterminate reply that changes no state: the command stays pending and the same query can
// be repeated.
Response still_unknown() {
    return indeterminate_error("AGENT_RUNTIME_COMMAND_STILL_UNKNOWN",
                               "Tessery has no exact terminal receipt for this Runtime command");
}

// Asks the facade for the command's terminal receipt. Nothing was sent: the 503 as it stands, there
// being no intent of this route's own to take back.
Task<FacadeOutcome> ask_receipt(const AgentRuntimeContext& ctx, const std::string& command_id, const std::string& op) {
    QueryPairs query;
    query.emplace_back("operation", op);
    // The command id becomes a single path segment, so "a/b" is sent as "a%2Fb" and cannot add a
    // level to the path.
    std::string path = "/api/rovoze/runtime/commands/" + facade_path_segment(command_id) + "/receipt?" +
                       fdn::http::form_serialize(query);
    co_return co_await call_runtime_facade(*ctx.facade, "GET", std::move(path), std::nullopt);
}

// Compares the stored record with the keys and also with the identity, outputs and permission
// digest named by the query, so finding a record by key is not taken as proof that the query
// describes it.
bool record_binds_receipt_query(const RuntimePlanRecord& r, const VerifiedCapabilityContext& c,
                                const RuntimeReceiptQuery& q, const Keys& keys) {
    return r.schema == kRuntimePlanSchema && r.plan_key == keys.plan && r.lineage_key == keys.lineage &&
           identity_names_lineage(r.identity, c, q.lineage) && plan_outputs_of(r) == q.outputs &&
           r.permission_digest == q.permission_digest;
}

bool is_fresh_run_id(const std::string& previous, const std::string& next) {
    return is_bounded_runtime_text(next, 240) && next != previous;
}

// Decides whether a rerun or node-result answer belongs to the pending debug command. It first
// checks that the record still looks as it did when the command was issued, then compares the
// answer with the pending members.
bool debug_answer_binds_pending(const AgentRuntimeEnvelope& e, const RuntimePlanRecord& r, std::string_view op) {
    // These members are dereferenced below, so a record lacking one of them cannot match.
    if (!r.pending_previous_run_id || !r.pending_observed_graph_digest || !r.pending_observed_status ||
        !r.pending_target_node_id)
        return false;
    // A record without a graph passes a null pointer on to the digest and node lookups.
    const fdn::json::Value* graph = r.runtime_graph ? &*r.runtime_graph : nullptr;
    // The graph digest is recomputed from the stored graph as well as compared with the stored
    // value, so a graph and digest that disagree are refused. The target node must still be in
    // that graph.
    if (*r.pending_observed_graph_digest != r.graph_digest || *r.pending_observed_status != r.status ||
        runtime_graph_digest(graph) != r.graph_digest || !find_runtime_graph_node(graph, *r.pending_target_node_id))
        return false;
    // Reading a node result must not move the run: run id, graph digest and status have to equal
    // what was observed when the command was issued.
    if (op == "node-result")
        return e.run_id == r.pending_previous_run_id && e.graph_digest == *r.pending_observed_graph_digest &&
               e.status == r.pending_observed_status &&
               node_result_answer_matches(e, *r.pending_target_node_id, *r.pending_previous_run_id);
    // A rerun must yield a new run. If the previous id is "run-1", an answer with "run-1" or with
    // no run id fails, and "run-2" passes. The graph digest is not compared, as a new run may
    // change the graph.
    return e.run_id && is_fresh_run_id(*r.pending_previous_run_id, *e.run_id) && e.status &&
           is_bounded_runtime_text(*e.status, 240);
}

// Adds the condition specific to the operation, on top of the envelope checks made by the caller.
// A launch must supply both ids; stop, pause and resume must leave the run id as recorded.
bool operation_predicate(const AgentRuntimeEnvelope& e, const RuntimePlanRecord& r, const std::string& op) {
    if (op == "launch") return e.instance_id && !e.instance_id->empty() && e.run_id && !e.run_id->empty();
    if (op == "rerun" || op == "node-result") return debug_answer_binds_pending(e, r, op);
    // Both sides are optional, so two absent run ids also count as equal.
    return e.run_id == r.run_id;
}

// Settles an operation on an already bound plan. A stored rejection answers at once; otherwise the
// command must still be the pending one, and the facade's receipt decides whether it is rejected,
// completed or left pending.
Task<Response> reconcile_runtime_command(const AgentRuntimeContext& ctx, const std::string& command_id,
                                         const VerifiedCapabilityContext& context, const RuntimeReceiptQuery& q,
                                         const Keys& keys) {
    const CapabilityAuthority& authority = *ctx.api->authority;
    const std::string& op = q.operation;
    // Holds a copy of the envelope, because the tombstone may be used only while the lock in the
    // block below is held.
    std::optional<AgentRuntimeEnvelope> recorded;
    {
        auto lock = co_await lock_authority_state(authority);
        const auto& tombstones = lock.state().runtime_command_tombstones;
        if (auto t = tombstones.find(keys.terminal); t != tombstones.end()) {
            if (!t->second.runtime_record)
                co_return mismatch("AGENT_RUNTIME_TERMINAL_RECEIPT_MISMATCH",
                                   "stored terminal Runtime receipt has no immutable binding");
            const RuntimePlanRecord& stored = *t->second.runtime_record;
            // First the tombstone's record is held against the query, then the tombstone's own
            // schema, operation, command id and envelope are checked. Both must pass before the
            // stored envelope is given out.
            if (!record_binds_receipt_query(stored, context, q, keys) ||
                !tombstone_matches_command(t->second, op, command_id, stored))
                co_return mismatch("AGENT_RUNTIME_TERMINAL_RECEIPT_MISMATCH",
                                   "stored terminal Runtime receipt does not match the exact receipt query");
            recorded = t->second.envelope;
        }
    }
    if (recorded) {
        // A stored answer needs a valid context too, so the recheck comes before the reply.
        if (auto ok = co_await ctx.recheck->recheck_before_canonical_apply(context); !ok)
            co_return capability_error_reply(ok.error());
        co_return command_rejected_reply(*recorded);
    }
    // Takes the authority lock itself and returns a copy of the record. Changes made by others
    // after this point do not show in the copy, which is why settle_pending_command tests the
    // pending command again.
    auto bound = co_await check_runtime_binding(authority, *ctx.facade, context, binding_request_of(q));
    if (!bound) co_return capability_error_reply(bound.error());
    if (!carries_pending(*bound, op, command_id))
        co_return mismatch("AGENT_RUNTIME_PENDING_COMMAND_MISMATCH",
                           "receipt query does not name the exact pending Runtime command");
    // The debug operations also require that the workspace still matches the recorded identity;
    // the other operations skip this step.
    if (op == "rerun" || op == "node-result") {
        auto workspace =
            co_await check_recorded_workspace(*ctx.workspace, context, q.lineage.workspace_mount_id, bound->identity,
                                              "Runtime Workspace lease changed before debug receipt reconciliation");
        if (!workspace) co_return capability_error_reply(workspace.error());
    }
    if (auto ok = co_await ctx.recheck->recheck_before_canonical_apply(context); !ok)
        co_return capability_error_reply(ok.error());

    auto outcome = co_await ask_receipt(ctx, command_id, op);
    if (!outcome) co_return capability_error_reply(outcome.error());
    const auto& answer = *outcome;
    const auto& e = answer.envelope;
    // The rejection is tested before the status. The lenient envelope check is used, so a failed
    // receipt may omit the instance id, run id or workspace digest, but must not contradict the
    // record.
    if (is_failed_receipt_for(e, op, command_id) && envelope_binds_plan(e, *bound)) {
        // A rejected launch leaves a plan that was never launched; any other command the status admitted.
        std::string status = op == "launch" ? std::string("planned") : bound->status;
        co_return co_await record_command_rejection(authority, op, command_id, *bound, e, std::move(status));
    }
    // 202 falls inside the 2xx range accepted below, so it has to be caught here first.
    if (answer.status == 202)
        co_return indeterminate_error("AGENT_RUNTIME_COMMAND_PENDING",
                                      "Tessery still reports the exact Runtime command as pending");
    // The strict check demands the workspace digest. It compares the instance id only if the
    // record has one; for a first launch the record has none, and operation_predicate requires the
    // answer to bring it.
    if (answer.status < 200 || answer.status > 299 || !is_completed_receipt_for(e, op, command_id) ||
        !operation_predicate(e, *bound, op) || !envelope_binds_plan_strict(e, *bound, bound->instance_id))
        co_return still_unknown();
    // Only the command's own members change, and only while it is still the pending one: of two
    // queries for one command, one settles it and the other finds it settled.
    auto settled = co_await settle_pending_command(authority, bound->plan_key, op, command_id,
                                                   [&e, &op](RuntimePlanRecord& record) {
                                                       // A launch sets both ids and a rerun only the run
                                                       // id. Other operations keep both and take over just
                                                       // the observed status, graph and time.
                                                       if (op == "launch") record.instance_id = e.instance_id;
                                                       if (op == "launch" || op == "rerun") record.run_id = e.run_id;
                                                       apply_runtime_observation(record, e);
                                                   });
    if (!settled) {
        // Another query for the same command got there first. This is a conflict and not a storage
        // failure, so it has its own reply.
        if (settled.error().code == kCommandNotPending)
            co_return mismatch("AGENT_RUNTIME_PENDING_COMMAND_MISMATCH",
                               "receipt query does not name the exact pending Runtime command");
        // The facade has finished the command but the local write failed, so the result is
        // reported as indeterminate and not as a failure of the command.
        co_return capability_error_reply(
            indeterminate("AGENT_RUNTIME_RECONCILIATION_PERSIST_UNKNOWN", std::move(settled.error())));
    }
    co_return Response::json(200, build_runtime_result(e, *settled));
}

// Rebuilds the intent from a plan that is already bound, so a repeated plan receipt query takes
// the same path as a pending one. It gets the intent schema, not the record's, because
// intent_matches_query tests for that.
RuntimePlanIntent intent_of_record(const RuntimePlanRecord& r) {
    return RuntimePlanIntent{.schema = std::string(kRuntimePlanIntentSchema),
                             .plan_key = r.plan_key,
                             .lineage_key = r.lineage_key,
                             .command_id = r.plan_command_id,
                             .identity = r.identity,
                             .permission_ceiling = r.permission_ceiling,
                             .permission_digest = r.permission_digest,
                             .updated_at = r.updated_at};
}

// Includes the command id, which the plan key lookup does not cover: another command id on the
// same plan key finds the intent but fails here.
bool intent_matches_query(const RuntimePlanIntent& i, const std::string& command_id,
                          const VerifiedCapabilityContext& c, const RuntimeReceiptQuery& q, const Keys& keys) {
    return i.schema == kRuntimePlanIntentSchema && i.plan_key == keys.plan && i.lineage_key == keys.lineage &&
           i.command_id == command_id && identity_names_lineage(i.identity, c, q.lineage) &&
           i.permission_digest == q.permission_digest;
}

// Settles a plan command from its durable intent. Without such an intent the facade is not asked,
// since there would be nothing to compare its receipt with.
Task<Response> reconcile_plan_command(const AgentRuntimeContext& ctx, const std::string& command_id,
                                      const VerifiedCapabilityContext& context, const RuntimeReceiptQuery& q,
                                      const Keys& keys) {
    const CapabilityAuthority& authority = *ctx.api->authority;
    std::optional<RuntimePlanIntent> located;
    {
        auto lock = co_await lock_authority_state(authority);
        const auto& state = lock.state();
        // The order follows the life of a plan: still pending, then bound, then rejected. The
        // first two are found by plan key, the last by the terminal key, and a tombstone counts
        // only if it carries a plan intent.
        if (auto i = state.runtime_plan_intents.find(keys.plan); i != state.runtime_plan_intents.end())
            located = i->second;
        else if (auto r = state.runtime_plans.find(keys.plan); r != state.runtime_plans.end())
            located = intent_of_record(r->second);
        else if (auto t = state.runtime_command_tombstones.find(keys.terminal);
                 t != state.runtime_command_tombstones.end() && t->second.plan_intent)
            located = *t->second.plan_intent;
    }
    if (!located)
        co_return runtime_error_reply(404, "AGENT_RUNTIME_PLAN_INTENT_UNKNOWN",
                                      "no exact durable local plan intent exists for this receipt query");
    const RuntimePlanIntent& intent = *located;
    if (!intent_matches_query(intent, command_id, context, q, keys))
        co_return mismatch("AGENT_RUNTIME_PLAN_INTENT_MISMATCH",
                           "plan receipt query does not match the exact durable local plan intent");
    // Compares the current workspace with the one stored in the intent, so a receipt is not bound
    // to a workspace that changed in the meantime.
    auto workspace =
        co_await check_recorded_workspace(*ctx.workspace, context, q.lineage.workspace_mount_id, intent.identity,
                                          "the physical Workspace lease changed after the plan intent was dispatched");
    if (!workspace) co_return capability_error_reply(workspace.error());
    if (auto ok = co_await ctx.recheck->recheck_before_canonical_apply(context); !ok)
        co_return capability_error_reply(ok.error());
    {
        // The lock was released above, so another request may have recorded a rejection since.
        // Looking again also answers the case where the intent itself came from the tombstone.
        auto lock = co_await lock_authority_state(authority);
        const auto& tombstones = lock.state().runtime_command_tombstones;
        if (auto t = tombstones.find(keys.terminal); t != tombstones.end()) {
            if (tombstone_matches_plan_command(t->second, intent, command_id))
                co_return command_rejected_reply(t->second.envelope);
            co_return mismatch("AGENT_RUNTIME_TERMINAL_RECEIPT_MISMATCH",
                               "stored terminal plan receipt does not match the exact receipt query");
        }
    }
    auto outcome = co_await ask_receipt(ctx, command_id, "plan");
    if (!outcome) co_return capability_error_reply(outcome.error());
    const auto& answer = *outcome;
    const auto& e = answer.envelope;
    if (is_exact_plan_rejection(e, intent, command_id)) co_return co_await record_plan_rejection(authority, intent, e);
    // Neither this reply nor the next touches the intent, so the query can be repeated until a
    // terminal receipt arrives.
    if (answer.status == 202)
        co_return indeterminate_error("AGENT_RUNTIME_PLAN_COMMAND_PENDING",
                                      "Tessery still reports the exact plan command as pending; do not re-POST");
    if (answer.status < 200 || answer.status > 299 || !is_exact_plan_receipt(e, intent, command_id))
        co_return indeterminate_error("AGENT_RUNTIME_PLAN_COMMAND_STILL_UNKNOWN",
                                      "Tessery has no exact terminal receipt for this plan command; do not re-POST");
    // Uses the same binding step as the plan route, so a receipt obtained late leads to the same
    // kind of record and reply.
    auto record = co_await bind_plan_receipt(authority, intent, e);
    if (!record) co_return capability_error_reply(record.error());
    co_return Response::json(200, build_runtime_result(e, *record));
}

Task<Response> reconcile_command_receipt(const AgentRuntimeContext& ctx, std::string command_id,
                                         const VerifiedCapabilityContext& context, RuntimeReceiptQuery q) {
    // The query runs under the snapshot action, even when it asks about a launch or a plan.
    if (context.action != "rediru.agent_app_snapshot" || q.schema != kReceiptQuerySchema ||
        !is_operation_word(q.operation))
        co_return runtime_error_reply(403, "AGENT_RUNTIME_RECEIPT_QUERY_INVALID",
                                      "receipt query action or operation is invalid");
    const bool plan = q.operation == "plan";
    // A plan query must leave the four outputs empty, because the caller has not yet seen a
    // receipt that names them. Giving even one, such as a plan digest, yields 400. Other
    // operations need the three output digests in full.
    if (plan) {
        if (q.lineage.runtime_generation == 0 || !is_lower_hex_digest(q.lineage.source_digest) ||
            !is_lower_hex_digest(q.permission_digest) || !q.outputs.plan_digest.empty() ||
            !q.outputs.exec_digest.empty() || !q.outputs.bundle_sha256.empty() || !q.outputs.app_id.empty())
            co_return runtime_error_reply(400, "AGENT_RUNTIME_PLAN_RECEIPT_QUERY_INVALID",
                                          "plan receipt verification requires exact original inputs and must not "
                                          "claim unknown plan outputs");
        const std::array<std::pair<std::string_view, const std::string*>, 5> identifiers{
            {{"flowRef", &q.lineage.flow_ref},
             {"version", &q.lineage.version},
             {"deviceId", &q.lineage.device_id},
             {"workerNodeId", &q.lineage.worker_node_id},
             {"workspaceMountId", &q.lineage.workspace_mount_id}}};
        // Stops at the first identifier that fails and returns its error.
        for (const auto& [member, value] : identifiers)
            if (auto ok = check_opaque_identifier(member, *value); !ok) co_return capability_error_reply(ok.error());
    } else if (q.lineage.runtime_generation == 0 || !is_lower_hex_digest(q.lineage.source_digest) ||
               !is_lower_hex_digest(q.outputs.plan_digest) || !is_lower_hex_digest(q.outputs.exec_digest) ||
               !is_lower_hex_digest(q.outputs.bundle_sha256) || !is_lower_hex_digest(q.permission_digest)) {
        co_return runtime_error_reply(400, "AGENT_RUNTIME_RECEIPT_QUERY_BINDING_INVALID",
                                      "Runtime receipt query requires exact immutable digests and generation");
    }
    if (auto ok = check_runtime_configured(*ctx.facade, q.lineage.device_id, q.lineage.worker_node_id); !ok)
        co_return capability_error_reply(ok.error());
    Keys keys;
    // The lineage key must be filled before the plan key, which is derived from it.
    keys.lineage = runtime_lineage_key(context, q.lineage);
    keys.plan = runtime_plan_key(keys.lineage, q.lineage);
    keys.terminal = terminal_command_key(q.operation, command_id);
    // The helpers take the keys, query and command id by reference. Awaiting them here keeps this
    // frame alive until they finish; handing back an unawaited task would leave those references
    // dangling.
    if (plan) co_return co_await reconcile_plan_command(ctx, command_id, context, q, keys);
    co_return co_await reconcile_runtime_command(ctx, command_id, context, q, keys);
}

}  // namespace

fdn::http::Handler receipt_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx) {
    return guarded_query_handler(std::move(ctx), "command_id", extract_runtime_receipt_query,
                                 reconcile_command_receipt);
}

}  // namespace rediru::capability
