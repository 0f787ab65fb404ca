/*
 * Serves the rerun and node-result routes by turning both request types into one debug command for
 * a shared coroutine. The command must rest on the graph digest and status that the plan binding
 * holds; if they differ, the binding is refreshed once from a facade snapshot and judged again.
 * Only then are the target node, workspace and recorded rejection checked, the intent stored, the
 * facade called and the answer settled. A rerun has to return a new run id, which replaces the
 * bound one, while a node result must leave run, status and graph as observed.
 */
#include "foundation/time.hpp"
#include "agent_runtime/admission.hpp"
#include "agent_runtime/agent_runtime.hpp"
#include "agent_runtime/answer_checks.hpp"
#include "agent_runtime/command_steps.hpp"
#include "agent_runtime/debug_checks.hpp"
#include "agent_runtime/facade_client.hpp"
#include "agent_runtime/guarded_handler.hpp"
#include "agent_runtime/plan_binding.hpp"
#include "agent_runtime/runtime_binding.hpp"
#include "agent_runtime/runtime_codecs/runtime_requests.hpp"
#include "service_core/replies.hpp"

namespace rediru::capability {

namespace {

using fdn::http::Response;
using fdn::http::Task;
using fdn::json::Value;

// Copies only what both request types share. The target has a different name in each, and
// breakpoints and overrides exist only for a rerun, so the route handlers add those.
template <class R>
RuntimeDebugCommand debug_command_of(const R& r, std::string operation) {
    RuntimeDebugCommand c;
    c.schema = r.schema;
    c.command_id = r.command_id;
    c.binding = binding_request_of(r);
    c.run_id = r.run_id;
    c.observed_graph_digest = r.observed_graph_digest;
    c.observed_status = r.observed_status;
    c.operation = std::move(operation);
    return c;
}

Value debug_body(const RuntimeDebugCommand& c, const RuntimePlanRecord& r, const std::string& instance_id) {
    Value v = facade_instance_command_body(r, c.command_id, instance_id);
    v.set("observedGraphDigest", c.observed_graph_digest);
    v.set("observedStatus", c.observed_status);
    if (c.operation == "rerun") {
        v.set("stepId", c.target_node);
        v.set("overrides", c.overrides.value_or(Value()));
        // Sent even when there are none, as an empty array and not as a missing member.
        Value breakpoints = Value::array();
        for (const auto& b : c.breakpoints) breakpoints.as_array().push_back(Value(b));
        v.set("breakpoints", std::move(breakpoints));
    } else {
        v.set("nodeId", c.target_node);
    }
    return v;
}

// Brings the binding up to the runtime's authenticated snapshot when the caller observed something
// else. Every failure is swallowed: the binding is then judged as it was.
Task<RuntimePlanRecord> refresh_observation(const AgentRuntimeContext& ctx, const std::string& instance_id,
                                            RuntimePlanRecord binding) {
    // A refresh needs a binding to this very instance with a known run. A pending command also
    // prevents it, since that command has to be reconciled first.
    if (instance_id.empty() || binding.pending_operation || binding.instance_id != instance_id || !binding.run_id ||
        binding.run_id->empty())
        co_return binding;
    // Kept in a local because the receipt is checked for the same id that the query sends.
    const std::string command_id = derived_command_id("cmd_observation_", binding.plan_key);
    QueryPairs pairs = plan_snapshot_query_pairs(binding);
    pairs.emplace_back("commandId", command_id);
    auto outcome = co_await call_runtime_facade(*ctx.facade, "GET", facade_snapshot_path(instance_id, pairs), std::nullopt);
    const FacadeAnswer* answer = outcome ? &*outcome : nullptr;
    if (!answer || answer->status < 200 || answer->status > 299) co_return binding;
    const auto& e = answer->envelope;
    // The snapshot must be a completed receipt for this id, bound to the same plan, instance and
    // run. It must also carry a graph and a status, since the caller's observation is compared
    // with these two next.
    if (!is_completed_receipt_for(e, "snapshot", command_id) || !envelope_binds_plan_strict(e, binding, instance_id) ||
        e.run_id != binding.run_id || !e.runtime_graph || !e.status || !is_bounded_runtime_text(*e.status, 240))
        co_return binding;
    // Taken only after the facade call, so the lock is not held while waiting for the answer. The
    // record may have changed meanwhile and is therefore looked up again.
    auto lock = co_await lock_authority_state(*ctx.api->authority);
    auto stored = lock.state().runtime_plans.find(binding.plan_key);
    if (stored == lock.state().runtime_plans.end()) co_return binding;
    const auto& s = stored->second;
    // The snapshot was asked for on the strength of `binding`. If a command became pending, or the
    // instance, run, status or digest changed since, writing the snapshot could cover a later
    // state with an earlier one.
    if (s.pending_operation || s.instance_id != binding.instance_id || s.run_id != binding.run_id ||
        s.status != binding.status || s.graph_digest != binding.graph_digest)
        co_return binding;
    auto& record = lock.change().runtime_plans.at(binding.plan_key);
    apply_runtime_observation(record, e);
    // Returned only if the commit succeeds. Otherwise the caller gets its old binding back and
    // does not act on an observation that was not stored.
    RuntimePlanRecord refreshed = record;
    if (!co_await lock.commit()) co_return binding;
    co_return refreshed;
}

bool debug_answer_is_exact(const RuntimeDebugCommand& c, const RuntimePlanRecord& binding,
                           const std::string& instance_id, const FacadeAnswer& answer) {
    const auto& e = answer.envelope;
    if (answer.status < 200 || answer.status > 299 || !is_completed_receipt_for(e, c.operation, c.command_id) ||
        !envelope_binds_plan_strict(e, binding, instance_id))
        return false;
    // The comparison with an absent optional is false, so an answer that leaves out its run or
    // status fails here.
    if (c.operation == "node-result")
        return e.run_id == c.run_id && e.status == c.observed_status && e.graph_digest == c.observed_graph_digest &&
               node_result_answer_matches(e, c.target_node, c.run_id);
    // A rerun makes a new run, so repeating the old id is no proof that it happened. If the
    // command names run "r1", an answer with "r1" or with no run fails, and "r2" passes when its
    // status is present and within bounds.
    return e.run_id && is_bounded_runtime_text(*e.run_id, 240) && *e.run_id != c.run_id && e.status &&
           is_bounded_runtime_text(*e.status, 240);
}

Task<Response> debug(const AgentRuntimeContext& ctx, std::string instance_id, const VerifiedCapabilityContext& context,
                     RuntimeDebugCommand c) {
    // Actions are spelled with underscores: "node-result" needs "rediru.agent_app_node_result",
    // while its schema and facade path keep the hyphen.
    std::string action = "rediru.agent_app_" + c.operation;
    for (char& ch : action)
        if (ch == '-') ch = '_';
    if (context.action != action || !command_idempotency_matches(c.command_id, context))
        co_return runtime_error_reply(403, "AGENT_RUNTIME_ACTION_MISMATCH",
                                      "Runtime debug action or command binding mismatch");
    const CapabilityAuthority& authority = *ctx.api->authority;
    auto checked = co_await check_runtime_binding(authority, *ctx.facade, context, c.binding);
    if (!checked) co_return capability_error_reply(checked.error());
    RuntimePlanRecord binding = std::move(*checked);
    if (binding.instance_id != instance_id || !binding.run_id || *binding.run_id != c.run_id)
        co_return runtime_error_reply(409, "AGENT_RUNTIME_INSTANCE_MISMATCH",
                                      "Runtime debug instance/run does not match the durable binding");
    // Worked out before the refresh, so a malformed command causes no snapshot call.
    const bool well_formed = debug_request_well_formed(c);
    // If the binding still says "running" but the caller saw "paused" with the matching digest,
    // the snapshot can bring the binding up to "paused", and the check below then passes.
    if (well_formed && !debug_observation_matches_binding(c, binding))
        binding = co_await refresh_observation(ctx, instance_id, std::move(binding));
    if (!well_formed)
        co_return runtime_error_reply(400, "AGENT_RUNTIME_DEBUG_REQUEST_INVALID",
                                      "Runtime debug requires one exact observed graph, status and target node binding");
    // Judged again on whichever binding came back. A refresh that failed returns the old one,
    // which fails here as it did before, so nothing is stored or sent.
    if (!debug_observation_matches_binding(c, binding))
        co_return runtime_error_reply(409, "AGENT_RUNTIME_OBSERVATION_STALE",
                                      "Runtime debug observation is not the last authenticated snapshot; refresh before acting");
    // Points into `binding`, which must not be assigned again while this pointer is in use; the
    // refresh above therefore has to come first.
    const Value* graph = binding.runtime_graph ? &*binding.runtime_graph : nullptr;
    if (!find_runtime_graph_node(graph, c.target_node))
        co_return runtime_error_reply(409, "AGENT_RUNTIME_NODE_BINDING_MISMATCH",
                                      "the debug target is not present in the bound Runtime graph");
    if (c.operation == "rerun")
        if (auto ok = check_rerun_arguments(c, graph); !ok) co_return capability_error_reply(ok.error());
    auto workspace =
        co_await check_recorded_workspace(*ctx.workspace, context, c.binding.lineage.workspace_mount_id,
                                          binding.identity, "Runtime Workspace lease changed before debug action");
    if (!workspace) co_return capability_error_reply(workspace.error());
    // Asked after the refresh and the workspace check, whose awaits take time, and before any
    // intent is written.
    if (auto ok = co_await ctx.recheck->recheck_before_canonical_apply(context); !ok)
        co_return capability_error_reply(ok.error());
    // Looked up before the intent, so a command known to be rejected leaves no pending mark on the
    // record.
    if (auto recorded = co_await recorded_rejection(authority, c.operation, c.command_id, binding,
                                                    "stored terminal Runtime debug receipt does not match this exact command"))
        co_return std::move(*recorded);

    IntentWrite intent{
        .plan_key = binding.plan_key,
        .admit = [&c](const RuntimePlanRecord& stored) -> std::optional<Response> {
            if (!stored.pending_operation) return std::nullopt;
            // A repeat of the same command gets a reply of its own. The first POST may already
            // have been carried out, and sending a rerun twice could start two runs.
            if (carries_pending(stored, c.operation, c.command_id))
                return indeterminate_error("AGENT_RUNTIME_COMMAND_RECEIPT_REQUIRED",
                                           "the exact Runtime debug command is already pending; reconcile its receipt "
                                           "and do not re-POST");
            return runtime_error_reply(409, "AGENT_RUNTIME_COMMAND_PENDING",
                                       "another Runtime command requires reconciliation first");
        },
        .write = [&](RuntimePlanRecord& record) {
            record.pending_operation = c.operation;
            record.pending_command_id = c.command_id;
            // The observation, the target and the earlier run are stored with the command, so the
            // record still shows what it was sent for when the answer is lost.
            record.pending_observed_graph_digest = c.observed_graph_digest;
            record.pending_observed_status = c.observed_status;
            record.pending_target_node_id = c.target_node;
            record.pending_previous_run_id = c.run_id;
            record.updated_at = fdn::utc_offset_rfc3339(ctx.api->clock->now());
        },
        .gone = runtime_error_reply(410, "AGENT_RUNTIME_BINDING_GONE", "Runtime binding disappeared before debug action"),
        .persist_code = "AGENT_RUNTIME_COMMAND_INTENT_PERSIST_FAILED"};
    if (auto refused = co_await write_command_intent(authority, std::move(intent))) co_return std::move(*refused);

    auto outcome = co_await call_runtime_facade(
        *ctx.facade, "POST", "/api/rovoze/runtime/instances/" + facade_path_segment(instance_id) + "/" + c.operation,
        debug_body(c, binding, instance_id));
    if (!outcome) {
        // The time put back is that of `binding`, so if a refresh was stored just before, its time
        // is kept.
        if (nothing_sent(outcome.error()))
            co_return co_await take_back_command_intent(authority, binding.plan_key, c.operation, c.command_id,
                                                         binding.updated_at);
        co_return capability_error_reply(outcome.error());
    }
    const auto& answer = *outcome;
    const auto& e = answer.envelope;
    // Has to come before the exactness test, which accepts only completed receipts and would turn
    // a definite rejection into an indeterminate result.
    if (is_failed_receipt_for(e, c.operation, c.command_id) && envelope_binds_plan(e, binding))
        co_return co_await record_command_rejection(authority, c.operation, c.command_id, binding, e, binding.status);
    // The intent stays pending on this path, so an identical request is told to reconcile instead
    // of being posted again.
    if (!debug_answer_is_exact(c, binding, instance_id, answer))
        co_return indeterminate_error(
            "AGENT_RUNTIME_DEBUG_RESULT_UNKNOWN",
            "Tessery did not return the exact authenticated Runtime debug receipt; reconcile before any retry");
    const bool rerun = c.operation == "rerun";
    auto settled = co_await settle_pending_command(
        authority, binding.plan_key, c.operation, c.command_id,
        [&e, rerun](RuntimePlanRecord& record) {
            // The record must follow the rerun to its new run; otherwise a later request that
            // names this run would be refused as an instance mismatch. A node result is already
            // known to name the bound run.
            if (rerun) record.run_id = e.run_id;
            apply_runtime_observation(record, e);
        });
    // The facade has answered exactly, but the record was not settled. The reply is indeterminate,
    // because the action may well have taken place.
    if (!settled)
        co_return capability_error_reply(indeterminate("AGENT_RUNTIME_DEBUG_BINDING_UNKNOWN", std::move(settled.error())));
    co_return Response::json(200, build_runtime_result(e, *settled));
}

}  // namespace

fdn::http::Handler rerun_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx) {
    return guarded_instance_handler(std::move(ctx), extract_runtime_rerun_body,
                                    [](const AgentRuntimeContext& c, std::string instance_id,
                                       const VerifiedCapabilityContext& context, RuntimeRerunRequest body) {
                                        RuntimeDebugCommand command = debug_command_of(body, "rerun");
                                        command.target_node = body.step_id;
                                        // `body` belongs to this call and its shared members were
                                        // already copied, so the breakpoints and overrides can be
                                        // moved out of it.
                                        command.breakpoints = std::move(body.breakpoints);
                                        command.overrides = std::move(body.overrides);
                                        // The command and instance id pass into the coroutine by
                                        // value and so outlive this lambda. The two contexts are
                                        // passed by reference and must stay alive until the task
                                        // has finished.
                                        return debug(c, std::move(instance_id), context, std::move(command));
                                    });
}

fdn::http::Handler node_result_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx) {
    return guarded_instance_handler(std::move(ctx), extract_runtime_node_result_body,
                                    [](const AgentRuntimeContext& c, std::string instance_id,
                                       const VerifiedCapabilityContext& context, RuntimeNodeResultRequest body) {
                                        RuntimeDebugCommand command = debug_command_of(body, "node-result");
                                        // Breakpoints and overrides stay unset, which is accepted
                                        // because `debug` checks and sends them only for a rerun.
                                        command.target_node = body.node_id;
                                        return debug(c, std::move(instance_id), context, std::move(command));
                                    });
}

}  // namespace rediru::capability
