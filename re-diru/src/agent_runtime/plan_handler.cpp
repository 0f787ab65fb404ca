/*
 * Turns a signed plan request into a durable local intent, sends the plan to the Runtime facade
 * and binds the receipt that comes back. The intent is committed before the POST, so a lost or
 * unclear answer leaves a pending entry that a receipt query can settle later. The authority lock
 * lives inside the helpers that read or write state and is not held across the facade call. After
 * the call the intent is bound to a receipt, turned into a recorded rejection, taken back because
 * nothing was sent, or left pending.
 */
#include "foundation/crash_point.hpp"
#include "foundation/time.hpp"
#include "agent_runtime/admission.hpp"
#include "agent_runtime/agent_runtime.hpp"
#include "agent_runtime/answer_checks.hpp"
#include "agent_runtime/facade_client.hpp"
#include "agent_runtime/guarded_handler.hpp"
#include "agent_runtime/plan_binding.hpp"
#include "rovoze_capability/model/digests.hpp"
#include "agent_runtime/runtime_codecs/runtime_requests.hpp"
#include "service_core/replies.hpp"

namespace rediru::capability {

namespace {

using fdn::http::Response;
using fdn::http::Task;
using fdn::json::Value;

constexpr std::string_view kPlanRequestSchema = "rovoze.agent-app.plan-request.v1";

// Checks the form of the request before any state is read. Generation 0 counts as missing, and the
// command id has to agree with the verified context. The source digest is tested here for its
// form; plan() later compares it with the workflow itself.
bool plan_request_is_exact(const RuntimePlanRequest& body, const VerifiedCapabilityContext& context) {
    return body.schema == kPlanRequestSchema && body.lineage.runtime_generation != 0 && body.workflow.is_object() &&
           is_lower_hex_digest(body.lineage.source_digest) && is_lower_hex_digest(body.permission_digest) &&
           command_idempotency_matches(body.command_id, context);
}

// Joins three sources: tenant, account, project, task and workspace come from the signed scope,
// device, node, mount and flow from the request, and the root path with its digest from the
// workspace binding. The scope fields therefore cannot be chosen by the request body.
RuntimePlanIntent plan_intent_of(const RuntimePlanRequest& body, const VerifiedCapabilityContext& c,
                                 const WorkspaceBinding& binding, RuntimePermissionCeiling ceiling,
                                 std::string lineage, std::string key, const Clock& clock) {
    RuntimePlanIntent intent;
    intent.schema = kRuntimePlanIntentSchema;
    intent.plan_key = std::move(key);
    intent.lineage_key = std::move(lineage);
    intent.command_id = body.command_id;
    const RuntimeLineageBinding& l = body.lineage;
    const SignedScope& s = c.scope;
    // The values are positional and must follow the member order of RuntimeIdentity. Two swapped
    // strings would still compile and would bind the plan to the wrong identity.
    intent.identity = RuntimeIdentity{s.tenant_id, s.account_id, s.project_id, s.task_id, s.workspace_id,
                                      l.device_id, l.worker_node_id, l.workspace_mount_id, binding.workspace_root,
                                      binding.workspace_root_digest, l.runtime_generation, l.flow_ref, l.version,
                                      l.source_digest};
    intent.permission_ceiling = std::move(ceiling);
    intent.permission_digest = body.permission_digest;
    intent.updated_at = fdn::utc_offset_rfc3339(clock.now());
    return intent;
}

Value facade_plan_body(const RuntimePlanRequest& body, const RuntimePlanIntent& intent) {
    Value v = Value::object();
    v.set("commandId", body.command_id);
    v.set("flowRef", body.lineage.flow_ref);
    // The ceiling is taken from the intent, which holds the result of check_permission_ceiling,
    // and not from the raw request body.
    v.set("permissionCeiling", encode_permission_ceiling(intent.permission_ceiling));
    v.set("permissionDigest", body.permission_digest);
    v.set("version", body.lineage.version);
    v.set("workflow", body.workflow);
    return v;
}

// Steps 11 and 12: a recorded rejection of this command, then what the state already holds for the
// plan key, then the intent written. Nothing: the intent is durable and the plan may be sent.
Task<std::optional<Response>> record_plan_intent(const CapabilityAuthority& authority, const RuntimePlanIntent& intent) {
    // One lock covers the lookups and the commit. Of two equal commands arriving together, the
    // second therefore finds the intent of the first and does not send the plan again.
    auto lock = co_await lock_authority_state(authority);
    const auto& state = lock.state();
    const std::string& command_id = intent.command_id;
    // The tombstone is looked up first, so a command already rejected gets its stored envelope
    // back without reaching the facade. A tombstone under the same command id but with other
    // inputs is a conflict, not an answer.
    if (auto t = state.runtime_command_tombstones.find(terminal_command_key("plan", command_id));
        t != state.runtime_command_tombstones.end()) {
        if (tombstone_matches_plan_command(t->second, intent, command_id))
            co_return command_rejected_reply(t->second.envelope);
        co_return runtime_error_reply(409, "AGENT_RUNTIME_TERMINAL_RECEIPT_MISMATCH",
                                      "stored terminal plan receipt does not match this exact plan command");
    }
    // Refuses older generations only. With 5 stored, a request for 4 gets the 409, while 5 and 6
    // go on to the checks below.
    if (auto g = state.runtime_generations.find(intent.lineage_key);
        g != state.runtime_generations.end() && g->second > intent.identity.runtime_generation)
        co_return runtime_error_reply(409, "AGENT_RUNTIME_GENERATION_STALE",
                                      "a newer Runtime generation already owns this Task/Device lineage");
    if (auto r = state.runtime_plans.find(intent.plan_key); r != state.runtime_plans.end()) {
        const auto& bound = r->second.identity;
        // Either way the request is refused with 409, since a bound plan is not replaced. The
        // comparison just picks the code: equal inputs mean the plan is already there, different
        // ones mean an attempt to rebind the key.
        const bool same = bound.source_digest == intent.identity.source_digest &&
                          r->second.permission_digest == intent.permission_digest &&
                          bound.workspace_mount_id == intent.identity.workspace_mount_id;
        co_return runtime_error_reply(409, same ? "AGENT_RUNTIME_PLAN_ALREADY_BOUND" : "AGENT_RUNTIME_PLAN_KEY_REBOUND",
                                      "the Runtime generation already has an immutable local plan binding");
    }
    // A pending intent means the plan may already have reached the facade. The reply is
    // indeterminate so that the caller asks for the receipt instead of posting again.
    if (auto p = state.runtime_plan_intents.find(intent.plan_key); p != state.runtime_plan_intents.end()) {
        if (same_plan_intent(p->second, intent))
            co_return indeterminate_error("AGENT_RUNTIME_PLAN_RECEIPT_REQUIRED",
                                          "the original plan command is already pending; verify its receipt and do "
                                          "not re-POST");
        co_return indeterminate_error("AGENT_RUNTIME_PLAN_KEY_REBOUND",
                                      "the Runtime generation was rebound to different immutable inputs");
    }
    // No intent exists under this plan key at this point, so a hit here belongs to a different
    // plan key of the same lineage and generation.
    if (plan_generation_has_intent(state.runtime_plan_intents, intent.lineage_key, intent.identity.runtime_generation))
        co_return runtime_error_reply(409, "AGENT_RUNTIME_PLAN_GENERATION_REBOUND",
                                      "the Runtime generation already has another pending immutable plan intent");
    lock.change().runtime_plan_intents.insert_or_assign(intent.plan_key, intent);
    auto written = co_await lock.commit();
    if (!written)
        co_return capability_error_reply(
            state_write_refusal(std::move(written.error()), 500, "AGENT_RUNTIME_PLAN_INTENT_PERSIST_FAILED"));
    co_return std::nullopt;
}

// The plan never left: the intent is taken back so the same command can go later. When that write
// fails the intent stays, and so does the indeterminate reply that keeps it pending.
Task<Response> take_back_plan_intent(const CapabilityAuthority& authority, const RuntimePlanIntent& intent) {
    auto lock = co_await lock_authority_state(authority);
    auto stored = lock.state().runtime_plan_intents.find(intent.plan_key);
    // The lock was released during the facade call, so the entry is looked up afresh. If it is
    // gone or differs, it is not this command's to erase, and the reply stays at transport
    // failure.
    if (stored == lock.state().runtime_plan_intents.end() || !same_plan_intent(stored->second, intent))
        co_return capability_error_reply(facade_transport_failed());
    lock.change().runtime_plan_intents.erase(intent.plan_key);
    auto written = co_await lock.commit();
    if (!written) co_return capability_error_reply(facade_transport_failed());
    // Reached after the removal is committed; this reply tells the caller that the command can be
    // sent again.
    co_return facade_unavailable_reply();
}

// Runs the checks that need no stored state first, then the workspace binding, then the authority
// recheck, and writes the intent last. A refusal before record_plan_intent leaves no trace in the
// state.
Task<Response> plan(const AgentRuntimeContext& ctx, const VerifiedCapabilityContext& context, RuntimePlanRequest body) {
    if (context.action != "rediru.agent_app_plan")
        co_return runtime_error_reply(403, "AGENT_RUNTIME_ACTION_MISMATCH", "plan action mismatch");
    if (!plan_request_is_exact(body, context))
        co_return runtime_error_reply(
            400, "AGENT_RUNTIME_PLAN_REQUEST_INVALID",
            "plan requires an exact Task command, generation, workflow object and signed digests");
    for (auto [member, value] : {std::pair<std::string_view, const std::string*>{"commandId", &body.command_id},
                                 {"flowRef", &body.lineage.flow_ref},
                                 {"version", &body.lineage.version}})
        if (auto ok = check_opaque_identifier(member, *value); !ok) co_return capability_error_reply(ok.error());
    if (auto ok = check_runtime_configured(*ctx.facade, body.lineage.device_id, body.lineage.worker_node_id); !ok)
        co_return capability_error_reply(ok.error());
    // The digest is computed over the canonical bytes of the parsed workflow, not over the text as
    // received.
    if (plain_digest(fdn::json::canonical_bytes(body.workflow)) != body.lineage.source_digest)
        co_return runtime_error_reply(403, "AGENT_RUNTIME_SOURCE_DIGEST_MISMATCH",
                                      "Rezidu workflow does not match sourceDigest");
    // The ports of this service and of the facade are handed over as reserved, so the ceiling is
    // judged against both.
    auto ceiling = check_permission_ceiling(body.permission_ceiling, body.permission_digest,
                                            ReservedPorts{ctx.own_port, ctx.facade->port});
    if (!ceiling) co_return capability_error_reply(ceiling.error());
    auto binding = co_await bind_runtime_workspace(*ctx.workspace, context, body.lineage.workspace_mount_id);
    if (!binding) co_return capability_error_reply(binding.error());
    std::string lineage = runtime_lineage_key(context, body.lineage);
    std::string key = runtime_plan_key(lineage, body.lineage);
    // The workspace binding above may have suspended this coroutine, so the context is checked
    // again directly before the first write.
    if (auto ok = co_await ctx.recheck->recheck_before_canonical_apply(context); !ok) co_return capability_error_reply(ok.error());

    const CapabilityAuthority& authority = *ctx.api->authority;
    const RuntimePlanIntent intent = plan_intent_of(body, context, *binding, std::move(*ceiling), std::move(lineage),
                                                    std::move(key), *ctx.api->clock);
    // A value is a finished reply and ends the request. An empty optional is the one result that
    // allows the POST below.
    if (auto answered = co_await record_plan_intent(authority, intent)) co_return std::move(*answered);
    // A process that dies here leaves a durable intent for a plan that was not sent. Repeating the
    // command then meets the pending intent above.
    fdn::crash_point("agent-runtime.plan.intent-recorded");

    auto outcome = co_await call_runtime_facade(*ctx.facade, "POST", "/api/rovoze/runtime/plan",
                                                facade_plan_body(body, intent));
    if (!outcome) {
        // The intent may be withdrawn only when it is certain that nothing was sent. After any
        // other transport error the facade may hold the plan, so the intent stays.
        if (nothing_sent(outcome.error())) co_return co_await take_back_plan_intent(authority, intent);
        co_return capability_error_reply(outcome.error());
    }
    const auto& answer = *outcome;
    // Tested before the status, so an exact rejection is recorded whichever HTTP status carried
    // it.
    if (is_exact_plan_rejection(answer.envelope, intent, intent.command_id))
        co_return co_await record_plan_rejection(authority, intent, answer.envelope);
    // A 2xx status does not suffice: a 200 whose envelope fails the receipt check is still
    // unknown. The intent is left in place for the receipt query.
    if (answer.status < 200 || answer.status > 299 || !is_exact_plan_receipt(answer.envelope, intent, intent.command_id))
        co_return indeterminate_error("AGENT_RUNTIME_PLAN_RESULT_UNKNOWN",
                                      "Tessery did not return an exact verified plan receipt; verify before retry");
    auto record = co_await bind_plan_receipt(authority, intent, answer.envelope);
    if (!record) co_return capability_error_reply(record.error());
    co_return Response::json(200, build_runtime_result(answer.envelope, *record));
}

}  // namespace

fdn::http::Handler plan_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx) {
    return guarded_body_handler(std::move(ctx), extract_runtime_plan_body, plan);
}

}  // namespace rediru::capability
