/*
 * Serves stop, pause and resume of a bound Runtime instance through one shared coroutine that is
 * told the operation by name. That name decides the expected action, the request schema, the
 * facade path and the pending mark on the plan record. A request passes its checks, has its intent
 * stored, and is then sent to the facade. The answer is recorded as a rejection, settled on the
 * record, or reported as indeterminate. Once the intent is stored, further control commands on
 * that plan are refused until it is taken back, rejected or settled.
 */
#include "foundation/time.hpp"
#include "agent_runtime/admission.hpp"
#include "agent_runtime/agent_runtime.hpp"
#include "agent_runtime/answer_checks.hpp"
#include "agent_runtime/command_steps.hpp"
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

Value control_body(std::string_view operation, const RuntimeInstanceRequest& b, const RuntimePlanRecord& r,
                   const std::string& instance_id) {
    Value v = facade_instance_command_body(r, b.command_id, instance_id);
    // Without a decision the member is left out, not sent as null.
    if (operation == "resume" && b.human_decision) v.set("humanDecision", *b.human_decision);
    return v;
}

Task<Response> control(const AgentRuntimeContext& ctx, std::string operation, std::string instance_id,
                       const VerifiedCapabilityContext& context, RuntimeInstanceRequest b) {
    const std::string& cmd = b.command_id;
    // For "stop" the action must be "rediru.agent_app_stop" and the schema
    // "rovoze.agent-app.stop-request.v1", so a request made for one operation cannot be used on
    // the route of another.
    if (context.action != "rediru.agent_app_" + operation ||
        b.schema != "rovoze.agent-app." + operation + "-request.v1" || !command_idempotency_matches(cmd, context))
        co_return runtime_error_reply(403, "AGENT_RUNTIME_ACTION_MISMATCH",
                                      "runtime control action or command binding mismatch");
    const CapabilityAuthority& authority = *ctx.api->authority;
    auto binding = co_await check_runtime_binding(authority, *ctx.facade, context, binding_request_of(b));
    if (!binding) co_return capability_error_reply(binding.error());
    // Read before the intent and outside its lock, so it serves for comparison and for the request
    // body. Changes go to the stored record, found again by `plan_key`.
    const RuntimePlanRecord& copy = *binding;
    // A binding without a run is refused too, as the request's run then has nothing to be compared
    // with.
    if (copy.instance_id != instance_id || !copy.run_id || *copy.run_id != b.run_id)
        co_return runtime_error_reply(409, "AGENT_RUNTIME_INSTANCE_MISMATCH",
                                      "runtime control instance/run does not match the durable binding");
    auto workspace = co_await check_recorded_workspace(*ctx.workspace, context, b.lineage.workspace_mount_id,
                                                       copy.identity, "Runtime Workspace lease changed before control");
    if (!workspace) co_return capability_error_reply(workspace.error());
    // Repeated this late because the awaits above take time in which the answer can change.
    if (auto ok = co_await ctx.recheck->recheck_before_canonical_apply(context); !ok)
        co_return capability_error_reply(ok.error());
    // Judged here, before any intent, so that no intent ever belongs to a command never sent.
    if (b.human_decision && operation != "resume")
        co_return runtime_error_reply(400, "AGENT_RUNTIME_HUMAN_DECISION_UNSUPPORTED",
                                      "a human decision may only accompany a Runtime resume");
    // A command already rejected under this id is answered from its tombstone and is not sent
    // again.
    if (auto recorded = co_await recorded_rejection(authority, operation, cmd, copy,
                                                    "stored terminal Runtime receipt does not match this exact command"))
        co_return std::move(*recorded);

    // The `write` lambda refers to this coroutine's locals. They outlive it because the intent
    // write is awaited below before the coroutine goes on.
    IntentWrite intent{
        .plan_key = copy.plan_key,
        .admit = [](const RuntimePlanRecord& stored) -> std::optional<Response> {
            // Any pending command blocks, even a repeat of this same one, so no second POST goes
            // out while the outcome of the first is open.
            if (!stored.pending_operation) return std::nullopt;
            return runtime_error_reply(409, "AGENT_RUNTIME_COMMAND_PENDING",
                                       "another Runtime command requires reconciliation first");
        },
        .write = [&](RuntimePlanRecord& record) {
            // The later steps compare these two members before they change the record, so they
            // must equal the operation and command id passed there.
            record.pending_operation = operation;
            record.pending_command_id = cmd;
            record.updated_at = fdn::utc_offset_rfc3339(ctx.api->clock->now());
        },
        .gone = runtime_error_reply(410, "AGENT_RUNTIME_BINDING_GONE", "Runtime binding disappeared before control"),
        .persist_code = "AGENT_RUNTIME_COMMAND_INTENT_PERSIST_FAILED"};
    if (auto refused = co_await write_command_intent(authority, std::move(intent))) co_return std::move(*refused);

    auto outcome = co_await call_runtime_facade(
        *ctx.facade, "POST", "/api/rovoze/runtime/instances/" + facade_path_segment(instance_id) + "/" + operation,
        control_body(operation, b, copy, instance_id));
    if (!outcome) {
        // The intent is withdrawn only when it is certain that nothing left, and the record gets
        // back the time it had in `copy`. After any other failure the command may have taken
        // effect, so it stays pending.
        if (nothing_sent(outcome.error()))
            co_return co_await take_back_command_intent(authority, copy.plan_key, operation, cmd, copy.updated_at);
        co_return capability_error_reply(outcome.error());
    }
    const auto& answer = *outcome;
    const auto& e = answer.envelope;
    // A rejection is known by its receipt, whatever the HTTP status. Passing `copy.status` keeps
    // the plan in the status it had before the command.
    if (is_failed_receipt_for(e, operation, cmd) && envelope_binds_plan(e, copy))
        co_return co_await record_command_rejection(authority, operation, cmd, copy, e, copy.status);
    // Acceptance asks for more than a rejection does: a 2xx status, the strict binding to this
    // instance, and the same run. A completed receipt that came with status 500, or that names
    // another run, falls through to the indeterminate reply.
    if (answer.status >= 200 && answer.status <= 299 && is_completed_receipt_for(e, operation, cmd) &&
        envelope_binds_plan_strict(e, copy, instance_id) && e.run_id == copy.run_id) {
        auto settled = co_await settle_pending_command(
            authority, copy.plan_key, operation, cmd, [&e](RuntimePlanRecord& record) { apply_runtime_observation(record, e); });
        // The facade has already accepted the command, so even a definite settlement error is
        // reported as indeterminate. A plain refusal would suggest that nothing had happened.
        if (!settled)
            co_return capability_error_reply(indeterminate("AGENT_RUNTIME_COMMAND_BINDING_UNKNOWN", std::move(settled.error())));
        co_return Response::json(200, build_runtime_result(e, *settled));
    }
    // The intent stays on the record here, which is what holds back further commands until this
    // one is reconciled.
    co_return indeterminate_error("AGENT_RUNTIME_COMMAND_RESULT_UNKNOWN",
                                  "Tessery did not return an exact control receipt; reconcile this command before any retry");
}

fdn::http::Handler control_route(std::shared_ptr<const AgentRuntimeContext> ctx, std::string operation) {
    // The handler outlives this call, so the lambda holds `operation` by value and copies it into
    // the coroutine for each request.
    return guarded_instance_handler(
        std::move(ctx), extract_runtime_instance_body,
        [operation](const AgentRuntimeContext& c, std::string instance_id, const VerifiedCapabilityContext& context,
                    RuntimeInstanceRequest body) { return control(c, operation, std::move(instance_id), context, std::move(body)); });
}

}  // namespace

fdn::http::Handler stop_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx) {
    return control_route(std::move(ctx), "stop");
}
fdn::http::Handler pause_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx) {
    return control_route(std::move(ctx), "pause");
}
fdn::http::Handler resume_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx) {
    return control_route(std::move(ctx), "resume");
}

}  // namespace rediru::capability
