/*
 * Answers a signed snapshot query by asking the runtime facade for the current state of one
 * instance and storing what it reports. A request passes the action check, the plan binding check,
 * the instance and run comparison and a recheck before it is sent. The answer must then match the
 * command, plan, instance and run before the stored record is touched. The authority lock is taken
 * only after the facade has answered, so the record is looked up again under it.
 */
#include "agent_runtime/admission.hpp"
#include "agent_runtime/agent_runtime.hpp"
#include "agent_runtime/answer_checks.hpp"
#include "agent_runtime/facade_client.hpp"
#include "agent_runtime/guarded_handler.hpp"
#include "agent_runtime/plan_binding.hpp"
#include "agent_runtime/runtime_binding.hpp"
#include "agent_runtime/runtime_codecs/runtime_queries.hpp"
#include "service_core/replies.hpp"

namespace rediru::capability {

namespace {

using fdn::http::Response;
using fdn::http::Task;

constexpr std::string_view kSnapshotRequestSchema = "rovoze.agent-app.snapshot-request.v1";

// Shared by two cases: an answer that does not match the request, and a stored record that moved
// to another instance or run while the facade was being asked.
Response snapshot_unknown() {
    return indeterminate_error("AGENT_RUNTIME_SNAPSHOT_UNKNOWN", "Tessery did not return an exact fresh Runtime snapshot");
}

// Writes the observation into the stored record: its four members only, and only while the record
// still names the instance and run that were asked about, so no concurrent change is lost and no
// other run's snapshot lands on this one.
Task<Response> record_snapshot(const AgentRuntimeContext& ctx, const RuntimePlanRecord& asked,
                               const AgentRuntimeEnvelope& e) {
    // `asked` is the copy taken before the network call and may be stale by now, so it serves only
    // as the key and the values to compare with.
    auto lock = co_await lock_authority_state(*ctx.api->authority);
    auto stored = lock.state().runtime_plans.find(asked.plan_key);
    if (stored == lock.state().runtime_plans.end() || stored->second.instance_id != asked.instance_id ||
        stored->second.run_id != asked.run_id)
        co_return snapshot_unknown();
    auto& record = lock.change().runtime_plans.at(asked.plan_key);
    apply_runtime_observation(record, e);
    // The reply is built from this copy, so the record is not read again after the commit has
    // suspended this coroutine.
    RuntimePlanRecord updated = record;
    auto written = co_await lock.commit();
    if (!written)
        co_return capability_error_reply(indeterminate("AGENT_RUNTIME_SNAPSHOT_PERSIST_UNKNOWN", std::move(written.error())));
    co_return Response::json(200, build_runtime_result(e, updated));
}

Task<Response> snapshot(const AgentRuntimeContext& ctx, std::string instance_id, const VerifiedCapabilityContext& context,
                        RuntimeSnapshotQuery q) {
    if (context.action != "rediru.agent_app_snapshot" || q.schema != kSnapshotRequestSchema ||
        !command_idempotency_matches(q.command_id, context))
        co_return runtime_error_reply(403, "AGENT_RUNTIME_ACTION_MISMATCH", "snapshot action mismatch");
    auto record = co_await check_runtime_binding(*ctx.api->authority, *ctx.facade, context, binding_request_of(q));
    if (!record) co_return capability_error_reply(record.error());
    if (record->instance_id != instance_id)
        co_return runtime_error_reply(409, "AGENT_RUNTIME_INSTANCE_MISMATCH",
                                      "snapshot instance does not match the durable binding");
    // A plan without a run is refused too, so the comparison with the answer below has a real run
    // to hold it against.
    if (!record->run_id || *record->run_id != q.run_id)
        co_return runtime_error_reply(409, "AGENT_RUNTIME_RUN_MISMATCH", "snapshot run does not match the durable binding");
    // Comes last before the call, after the binding check has suspended, so that the context is
    // judged again right before the request leaves.
    if (auto ok = co_await ctx.recheck->recheck_before_canonical_apply(context); !ok)
        co_return capability_error_reply(ok.error());

    QueryPairs pairs = plan_snapshot_query_pairs(*record);
    pairs.emplace_back("commandId", q.command_id);
    auto outcome = co_await call_runtime_facade(*ctx.facade, "GET", facade_snapshot_path(instance_id, pairs), std::nullopt);
    // Nothing of this route's own to take back: a request that never left is answered as one
    // that may have.
    if (!outcome)
        co_return capability_error_reply(nothing_sent(outcome.error()) ? facade_transport_failed() : outcome.error());
    const auto& answer = *outcome;
    const auto& e = answer.envelope;
    // The strict binding check does not look at the run, hence the separate comparison of run ids.
    if (answer.status < 200 || answer.status > 299 || !is_completed_receipt_for(e, "snapshot", q.command_id) ||
        !envelope_binds_plan_strict(e, *record, instance_id) || e.run_id != record->run_id)
        co_return snapshot_unknown();
    co_return co_await record_snapshot(ctx, *record, e);
}

}  // namespace

fdn::http::Handler snapshot_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx) {
    // The extractor turns the query string into the record `snapshot` takes; the path's
    // "instance_id" arrives there as its own argument and is compared with the record's.
    return guarded_query_handler(std::move(ctx), "instance_id", extract_runtime_snapshot_query, snapshot);
}

}  // namespace rediru::capability
