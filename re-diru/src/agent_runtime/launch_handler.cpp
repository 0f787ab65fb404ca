/*
 * Handles the launch command for a plan already bound in the authority state. The guarded handler
 * decodes the body and passes it to launch, which judges the request against the stored record
 * under the state lock and then works on a copy of that record. Occupancy, workspace and bundle
 * are checked next, and a durable pending marker is written before the launch is posted to the
 * runtime. The answer then settles the marker, takes it back or records a rejection; when the
 * result is uncertain the marker stays. Since the first lock is released early, the intent write
 * compares the stored record with the copy again.
 */
#include "foundation/crypto.hpp"
#include "foundation/time.hpp"
#include "foundation/url.hpp"
#include "agent_runtime/admission.hpp"
#include "agent_runtime/agent_runtime.hpp"
#include "agent_runtime/answer_checks.hpp"
#include "agent_runtime/command_steps.hpp"
#include "agent_runtime/facade_client.hpp"
#include "agent_runtime/guarded_handler.hpp"
#include "agent_runtime/plan_binding.hpp"
#include "agent_runtime/runtime_binding.hpp"
#include "rovoze_capability/model/digests.hpp"
#include "agent_runtime/runtime_codecs/runtime_requests.hpp"
#include "service_core/replies.hpp"

namespace rediru::capability {

namespace {

using fdn::http::Response;
using fdn::http::Task;
using fdn::json::Value;

// Compared as whole text, so a request that names another schema version is refused with 400.
constexpr std::string_view kLaunchRequestSchema = "rovoze.agent-app.launch-request.v1";
constexpr std::string_view kIssuerInvalid = "ADAPTIVE_DAG_RUNTIME_ISSUER_INVALID";
// The adaptive DAG issuer writes its capabilities with this type prefix.
constexpr std::string_view kAdaptiveDagCapabilityPrefix = "adag_";

// Shape check made before any state is read. Generation 0 is refused, and the digests must be
// lowercase hex because they are later compared with the stored ones by plain equality, with no
// change of case in between.
bool launch_request_is_exact(const RuntimeLaunchRequest& b, const VerifiedCapabilityContext& c) {
    return b.schema == kLaunchRequestSchema && b.lineage.runtime_generation != 0 &&
           command_idempotency_matches(b.command_id, c) && is_lower_hex_digest(b.lineage.source_digest) &&
           is_lower_hex_digest(b.outputs.plan_digest) && is_lower_hex_digest(b.outputs.exec_digest) &&
           is_lower_hex_digest(b.outputs.bundle_sha256) && is_lower_hex_digest(b.permission_digest);
}

// Finding a record under the plan key is not enough: its identity, outputs and permission digest
// must equal the request's as well. The request can only confirm the stored values; launch never
// copies them into the record.
bool plan_binding_matches(const RuntimePlanRecord& r, const VerifiedCapabilityContext& c, const RuntimeLaunchRequest& b) {
    return r.schema == kRuntimePlanSchema && identity_names_lineage(r.identity, c, b.lineage) &&
           plan_outputs_of(r) == b.outputs && r.permission_digest == b.permission_digest;
}

// No pending command is ever replaced: a plan with one is not launchable, whatever its run did.
bool plan_is_launchable(const RuntimePlanRecord& r) {
    if (r.pending_operation) return false;
    // A freshly bound plan has neither id and is free. With just one of them set the plan counts
    // as occupied, and the status decides.
    if (!r.instance_id && !r.run_id) return true;
    return is_terminal_run_status(r.status);
}

// Tells whether the run judged earlier is still the one stored. If the copy held ended run A and
// another launch has since put in run B, the ids differ and the intent is refused, even if B has
// ended too. The pending command is left out because plan_is_launchable tests it separately.
bool same_occupancy(const RuntimePlanRecord& a, const RuntimePlanRecord& b) {
    return a.instance_id == b.instance_id && a.run_id == b.run_id && a.status == b.status;
}

// The issuer values after checking: capability and expiry are the request's own text, while origin
// is rebuilt from the parsed URL, so a trailing slash in the request does not reach the body.
struct AdaptiveDag {
    std::string capability;
    std::string expires_at;
    std::string origin;
};

// Has three results the caller must tell apart: an error for a bad envelope, an empty optional
// when the request has no issuer fields, and the checked values. The caller supplies the time,
// which keeps the expiry test tied to one clock reading.
fdn::Result<std::optional<AdaptiveDag>> check_adaptive_dag_issuer(const RuntimeLaunchRequest& b, Instant now) {
    const auto& capability = b.adaptive_dag_runtime_issuer_capability;
    const auto& expires = b.adaptive_dag_runtime_issuer_expires_at;
    const auto& origin = b.adaptive_dag_origin;
    if (!capability && !expires && !origin) return std::nullopt;
    if (!capability || !expires || !origin)
        return fdn::fail("adaptive DAG runtime issuer fields must be supplied together", 400, std::string(kIssuerInvalid));
    // Parsed before the capability is looked at, so an unreadable origin gets its own code even
    // when the other fields are wrong too.
    auto url = fdn::parse_url(*origin);
    if (!url) return fdn::fail("adaptive DAG runtime origin is invalid", 400, "ADAPTIVE_DAG_RUNTIME_ORIGIN_INVALID");
    auto invalid = [] {
        return fdn::fail("adaptive DAG runtime issuer binding has an invalid or expired envelope", 400,
                         std::string(kIssuerInvalid));
    };
    // The length counts the five characters of the prefix, which leaves 40 to 80 characters after
    // it.
    if (capability->size() < 45 || capability->size() > 85 || !capability->starts_with(kAdaptiveDagCapabilityPrefix))
        return invalid();
    // The cast is needed because std::isalnum is undefined for negative char values, which bytes
    // above 127 can be.
    for (char ch : std::string_view(*capability).substr(kAdaptiveDagCapabilityPrefix.size()))
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_')) return invalid();
    if (url->has_credentials() || url->query() || url->fragment() || !(url->path().empty() || url->path() == "/"))
        return invalid();
    const auto host = url->host();
    const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
    if (!(url->scheme() == "https" || (url->scheme() == "http" && loopback))) return invalid();
    auto expiry = fdn::parse_rfc3339(*expires);
    // The expiry must lie after now and at most 1800 seconds ahead. At 12:00:00, an expiry of
    // 12:30:00 passes, while 12:00:00 and 12:30:01 are refused.
    if (!expiry || expiry->instant <= now || expiry->instant > now + std::chrono::seconds(1800)) return invalid();
    return AdaptiveDag{*capability, *expires, url->origin()};
}

// The launch body's compact text. The bundle, up to 64 MiB, is the body's bulk: its base64 is put
// into the text of the other members once, right before "bundleSha256" where byte order of the
// names places it, rather than copied through a JSON value and its writer.
std::string launch_body(const RuntimeLaunchRequest& b, const RuntimePlanRecord& r, std::string bundle,
                        const std::optional<AdaptiveDag>& dag) {
    Value v = plan_binding_members(r, b.command_id);
    v.set("workspaceRoot", r.identity.workspace_root);
    // Without issuer values the three members are left out altogether rather than written as null.
    if (dag) {
        v.set("adaptiveDagOrigin", dag->origin);
        v.set("adaptiveDagRuntimeIssuerCapability", dag->capability);
        v.set("adaptiveDagRuntimeIssuerExpiresAt", dag->expires_at);
    }
    // Holds every member but the bundle. The search below begins with a comma, so bundleSha256
    // must not be the first member of this text.
    const std::string rest = fdn::json::to_compact(v);
    // Inside a JSON string a quote is always escaped, so this is the member's own start.
    const std::size_t at = rest.find(",\"bundleSha256\":");
    // Base64 turns each 3 bytes into 4 characters, so a full bundle of 67,108,864 bytes becomes
    // 89,478,488. The raw bytes are dropped right after, before the equally large final text is
    // reserved.
    std::string encoded = fdn::base64_encode(bundle);
    bundle = std::string();
    std::string text;
    // The literal pieces added around the base64 come to 18 characters, so the reserve of 20
    // covers them and the text does not have to grow while it is filled.
    text.reserve(rest.size() + encoded.size() + 20);
    text.append(rest, 0, at).append(",\"bundleBase64\":\"").append(encoded).append("\"").append(rest, at);
    return text;
}

// Asks the runtime whether the run that occupies the plan has ended, and records the status it
// reports then. Pending members are never touched here; the stored run must still be the one asked
// about. The updated copy when the record changed, else the copy as it was.
Task<RuntimePlanRecord> occupancy_snapshot(const AgentRuntimeContext& ctx, RuntimePlanRecord copy) {
    // Without both ids there is no run to ask about. The copy goes back unchanged, and launch then
    // refuses it.
    if (!copy.instance_id || !copy.run_id || copy.instance_id->empty() || copy.run_id->empty()) co_return copy;
    const std::string command_id = derived_command_id("cmd_occupancy_", copy.plan_key);
    QueryPairs pairs = plan_snapshot_query_pairs(copy);
    pairs.emplace_back("commandId", command_id);
    auto outcome = co_await call_runtime_facade(*ctx.facade, "GET", facade_snapshot_path(*copy.instance_id, pairs),
                                                std::nullopt);
    const FacadeAnswer* answer = outcome ? &*outcome : nullptr;
    // A failed query proves nothing about the run, so the plan stays occupied and launch answers
    // 409.
    if (!answer || answer->status < 200 || answer->status > 299) co_return copy;
    const auto& e = answer->envelope;
    // The answer counts only if it carries this command id, names the same instance and run, and
    // reports an ended status. The status of a run still going is not recorded.
    if (!is_completed_receipt_for(e, "snapshot", command_id) || e.instance_id != copy.instance_id ||
        e.run_id != copy.run_id || !e.status || !is_terminal_run_status(*e.status))
        co_return copy;
    // The lock is taken only after the runtime has answered, so the record may have changed or
    // gone during the wait and is looked up afresh.
    auto lock = co_await lock_authority_state(*ctx.api->authority);
    auto stored = lock.state().runtime_plans.find(copy.plan_key);
    if (stored == lock.state().runtime_plans.end() || stored->second.instance_id != copy.instance_id ||
        stored->second.run_id != copy.run_id)
        co_return copy;
    auto& record = lock.change().runtime_plans.at(copy.plan_key);
    record.status = *e.status;
    record.runtime_graph = e.runtime_graph;
    record.graph_digest = e.graph_digest;
    record.updated_at = e.observed_at;
    // Copied from the stored record, so a command that became pending meanwhile comes along and
    // launch's second check sees it.
    RuntimePlanRecord updated = record;
    // If the write fails the caller gets the old copy, still occupied, and so does not launch on a
    // status that was not stored.
    if (!co_await lock.commit()) co_return copy;
    co_return updated;
}

// Steps that only check come before the intent write, so a refusal there leaves no pending marker
// behind. After that write the way out depends on what is known of the runtime's answer.
Task<Response> launch(const AgentRuntimeContext& ctx, const VerifiedCapabilityContext& context, RuntimeLaunchRequest b) {
    if (context.action != "rediru.agent_app_launch")
        co_return runtime_error_reply(403, "AGENT_RUNTIME_ACTION_MISMATCH", "launch action mismatch");
    if (!launch_request_is_exact(b, context))
        co_return runtime_error_reply(400, "AGENT_RUNTIME_LAUNCH_REQUEST_INVALID",
                                      "launch requires exact immutable plan refs and command idempotency");
    if (auto ok = check_runtime_configured(*ctx.facade, b.lineage.device_id, b.lineage.worker_node_id); !ok)
        co_return capability_error_reply(ok.error());
    const std::string lineage = runtime_lineage_key(context, b.lineage);
    const std::string key = runtime_plan_key(lineage, b.lineage);

    RuntimePlanRecord copy;
    {
        // The braces end the lock before the waits on network and disk below; what follows relies
        // on the copy.
        auto lock = co_await lock_authority_state(*ctx.api->authority);
        const auto& state = lock.state();
        auto generation = state.runtime_generations.find(lineage);
        // The generation must be equal, not just recent enough: with 4 stored, requests for 3 and
        // for 5 are both refused.
        if (generation == state.runtime_generations.end() || generation->second != b.lineage.runtime_generation)
            co_return runtime_error_reply(409, "AGENT_RUNTIME_GENERATION_STALE",
                                          "launch does not match the current Task Runtime generation");
        auto stored = state.runtime_plans.find(key);
        if (stored == state.runtime_plans.end())
            co_return runtime_error_reply(404, "AGENT_RUNTIME_PLAN_UNKNOWN", "the exact local Runtime plan binding is unknown");
        if (!plan_binding_matches(stored->second, context, b))
            co_return runtime_error_reply(409, "AGENT_RUNTIME_PLAN_BINDING_MISMATCH",
                                          "launch attempted to change an immutable Task Runtime plan binding");
        copy = stored->second;
    }
    if (!plan_is_launchable(copy)) {
        // The snapshot never clears a pending command, so with one set there is no use in asking
        // the runtime.
        if (!copy.pending_operation) copy = co_await occupancy_snapshot(ctx, std::move(copy));
        if (!plan_is_launchable(copy))
            co_return runtime_error_reply(409, "AGENT_RUNTIME_RUN_ACTIVE", "a live Run already occupies this Task Runtime plan");
    }
    auto workspace =
        co_await check_recorded_workspace(*ctx.workspace, context, b.lineage.workspace_mount_id, copy.identity,
                                          "the physical Workspace lease changed after planning");
    if (!workspace) co_return capability_error_reply(workspace.error());
    // The awaits above may have taken a while, so the caller's context is checked again before
    // anything is written or sent for the launch.
    if (auto ok = co_await ctx.recheck->recheck_before_canonical_apply(context); !ok) co_return capability_error_reply(ok.error());
    const CapabilityAuthority& authority = *ctx.api->authority;
    // A command id with a stored rejection gets its reply from here, and nothing is sent to the
    // runtime again.
    if (auto recorded = co_await recorded_rejection(authority, "launch", b.command_id, copy,
                                                    "stored terminal launch receipt does not match this exact command"))
        co_return std::move(*recorded);
    // The outer result holds the error and the inner optional may still be empty, which
    // launch_body takes to mean no issuer.
    auto dag = check_adaptive_dag_issuer(b, ctx.api->clock->now());
    if (!dag) co_return capability_error_reply(dag.error());
    // Reading and hashing up to 64 MiB belongs on the blocking pool. It is done before the intent
    // write, so a missing or altered bundle leaves the plan without a pending marker.
    auto bundle = co_await fdn::http::try_run_blocking(
        [&] { return verify_plan_bundle(ctx.api->authority->state_path, copy); });
    if (!bundle) co_return capability_error_reply(bundle.error());
    // The intent goes in only while the stored record is still launchable with the run and status
    // judged above, so of two launches of one plan only one is ever sent.
    IntentWrite intent{
        .plan_key = copy.plan_key,
        .admit = [&copy](const RuntimePlanRecord& stored) -> std::optional<Response> {
            if (plan_is_launchable(stored) && same_occupancy(stored, copy)) return std::nullopt;
            return runtime_error_reply(409, "AGENT_RUNTIME_RUN_ACTIVE", "a live Run already occupies this Task Runtime plan");
        },
        .write = [&](RuntimePlanRecord& record) {
            // This marker makes plan_is_launchable refuse further launches until the command is
            // settled or taken back.
            record.pending_operation = "launch";
            record.pending_command_id = b.command_id;
            record.updated_at = fdn::utc_offset_rfc3339(ctx.api->clock->now());
        },
        .gone = runtime_error_reply(410, "AGENT_RUNTIME_PLAN_GONE", "plan binding disappeared before launch"),
        .persist_code = "AGENT_RUNTIME_LAUNCH_INTENT_PERSIST_FAILED"};
    // Must come before the POST. If the process stopped in between, the stored marker would still
    // block a second launch of a plan whose run may already exist.
    if (auto refused = co_await write_command_intent(authority, std::move(intent))) co_return std::move(*refused);

    auto outcome = co_await call_runtime_facade_text(*ctx.facade, "POST", "/api/rovoze/runtime/launch",
                                                     launch_body(b, copy, std::move(*bundle), *dag));
    if (!outcome) {
        // When nothing went out, the marker can go and the record gets its earlier time back.
        // After other transport errors the runtime may have acted, so the marker stays.
        if (nothing_sent(outcome.error()))
            co_return co_await take_back_command_intent(authority, copy.plan_key, "launch", b.command_id,
                                                         copy.updated_at);
        co_return capability_error_reply(outcome.error());
    }
    const auto& answer = *outcome;
    const auto& e = answer.envelope;
    // Looked at before the HTTP status, so an exact failure receipt for this plan counts as a
    // rejection whatever status came with it.
    if (is_failed_receipt_for(e, "launch", b.command_id) && envelope_binds_plan(e, copy))
        co_return co_await record_command_rejection(authority, "launch", b.command_id, copy, e, "planned");
    // The ids and the status are about to be stored as the plan's occupancy; a missing or empty
    // one would leave a record that cannot be queried later.
    const bool named = e.instance_id && !e.instance_id->empty() && e.run_id && !e.run_id->empty() && e.status &&
                       !e.status->empty();
    if (answer.status >= 200 && answer.status <= 299 && is_completed_receipt_for(e, "launch", b.command_id) &&
        envelope_binds_plan_strict(e, copy, std::nullopt) && named) {
        // The ids and the observed status are set in the same settling step, so the record does
        // not name a run without its status.
        auto settled = co_await settle_pending_command(
            authority, copy.plan_key, "launch", b.command_id,
            [&e](RuntimePlanRecord& record) {
                record.instance_id = e.instance_id;
                record.run_id = e.run_id;
                apply_runtime_observation(record, e);
            });
        // The run exists by now, so this is reported as an uncertain result and not as a failed
        // launch that could simply be sent again.
        if (!settled)
            co_return capability_error_reply(indeterminate(
                "AGENT_RUNTIME_LAUNCH_BINDING_UNKNOWN",
                fdn::Error::context("Tessery launched the app but RE-Diru could not close the durable binding",
                                    std::move(settled.error()))));
        co_return Response::json(200, build_runtime_result(e, *settled));
    }
    // Reached by an answer that is neither an exact rejection nor an exact success. The record is
    // not touched, and its pending marker keeps blocking launches of this plan.
    co_return indeterminate_error("AGENT_RUNTIME_LAUNCH_RESULT_UNKNOWN",
                                  "Tessery did not return an exact launch receipt; use snapshot verification before any retry");
}

}  // namespace

fdn::http::Handler launch_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx) {
    return guarded_body_handler(std::move(ctx), extract_runtime_launch_body, launch);
}

}  // namespace rediru::capability
