/*
 * Builds fixed sample values for tests that compare them with what a reader returns or a writer
 * emits. Small parts feed larger ones: the identity and the ceiling go into the plan intent and
 * the plan record, and a tombstone wraps an intent or a record together with an envelope. The
 * functions return a fresh value on every call and keep no state, so a test can alter its copy. A
 * change to a value here has to go with a change to the matching golden file, or the round trip in
 * the reader tests stops matching.
 */
#pragma once
// The records behind the golden files in fixtures/, built the way the authority builds them.
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/json.hpp"
#include "rovoze_capability/model/agent_runtime.hpp"
#include "rovoze_capability/plan_codecs/command_tombstone.hpp"
#include "rovoze_capability/state/capability_receipt.hpp"
#include "rovoze_capability/state/challenge_record.hpp"
#include "rovoze_capability/state/revocation_record.hpp"
#include "build_paths.hpp"

namespace rediru::capability::samples {

inline const std::string kLineage = "5a1bd846b8c1add5e207d19bf261c3cb216c19fe04c26493b6ed2c88c15de638";
inline const std::string kPlanKey = "2846f4331a61144a4eb2c53798e9a6c7d1b215d1096897908acaf77dacd520be";
// The digests are literals that nothing here computes, so an edit to ceiling(), graph() or
// node_detail() leaves them as they are.
inline const std::string kCeilingDigest = "0b87495b6b78cacb0e69ef160b8e5efba2d564f97b53a66381a0106c1bd28c39";
inline const std::string kGraphDigest = "acd56d43a22fd72a088a1f7c5818c0fa8fef14acf8701825b52ea7904351d036";
inline const std::string kNodeDetailDigest = "05b25b7fcc0f85455fa287e903ce793e9357b3775535b3bc58796b2ebc428a67";
inline const std::string kTime = "2026-12-13T10:00:00.123+00:00";

// Filler with the length of a SHA-256 in hex: 32 copies of a two-character pair give 64
// characters.
inline std::string repeat(const char* pair) {
    std::string out;
    for (int i = 0; i < 32; ++i) out += pair;
    return out;
}

inline std::string fixture(const std::string& name) {
    // Binary mode keeps line ends as stored, which byte comparisons need. A file that does not
    // open gives an empty string and no error, so the fault shows up later as a failed parse or
    // comparison.
    std::ifstream in(fdn::test::source_dir() + "/re-diru/tests/rovoze_capability/fixtures/" + name,
                     std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lists are tools, network, workspace and secrets, in that order; swapping two of them still
// compiles.
inline RuntimePermissionCeiling ceiling() { return {{"fs.read", "shell"}, {"127.0.0.1:8080"}, {"src/**"}, {}}; }

inline fdn::json::Value graph() {
    fdn::json::Value node = fdn::json::Value::object();
    node.set("id", "n1").set("x", 1.5);
    fdn::json::Value g = fdn::json::Value::object();
    g.set("nodes", fdn::json::Array{node});
    // An explicit empty array, so the member is written as a list and not as null.
    g.set("edges", fdn::json::Value::array());
    return g;
}

// The binding the intent and the records share.
inline RuntimeIdentity identity() {
    RuntimeIdentity i;
    i.tenant_id = "t1";
    i.account_id = "acct1";
    i.project_id = "p1";
    i.task_id = "task1";
    i.workspace_id = "ws_1";
    i.device_id = "dev1";
    i.worker_node_id = "node1";
    i.workspace_mount_id = "wsm_0123456789abcdef";
    i.workspace_root = "/home/user/work";
    i.workspace_root_digest = repeat("ab");
    i.runtime_generation = 3;
    i.flow_ref = "flow1";
    i.version = "1.0.0";
    i.source_digest = repeat("cd");
    return i;
}

inline RuntimePlanIntent intent() {
    RuntimePlanIntent i;
    i.schema = kRuntimePlanIntentSchema;
    i.plan_key = kPlanKey;
    i.lineage_key = kLineage;
    // The same command id appears in plan_tombstone and as plan_command_id in full_record, so
    // these samples describe one plan command.
    i.command_id = "cmd-plan-1";
    i.identity = identity();
    i.permission_ceiling = ceiling();
    i.permission_digest = kCeilingDigest;
    i.updated_at = kTime;
    return i;
}

// Only the required members; `planCommandId` and `graphDigest` empty as when stored without them.
inline RuntimePlanRecord minimal_record() {
    RuntimePlanRecord r;
    r.schema = kRuntimePlanSchema;
    r.plan_key = kPlanKey;
    r.lineage_key = kLineage;
    r.identity = identity();
    r.plan_digest = repeat("11");
    r.exec_digest = repeat("22");
    r.bundle_sha256 = repeat("33");
    r.app_id = "app1";
    r.permission_digest = kCeilingDigest;
    r.bundle_file = "/state/bundles/app1.bundle";
    r.status = "planned";
    r.updated_at = kTime;
    return r;
}

inline RuntimePlanRecord full_record() {
    // Starting from the minimal record keeps the shared members equal. The lines below replace the
    // workspace root, the generation and the status, and fill in optional members.
    RuntimePlanRecord r = minimal_record();
    // Mixes characters that JSON has to escape (quote, backslash, tab) with a two-byte UTF-8
    // character. The \\b in the literal is a backslash and the letter b, not a backspace.
    r.identity.workspace_root = "/home/user/Work \"A\"\\b\t\xC3\xA9/";
    // 2^64 - 1, the largest unsigned 64-bit value. A detour through double would round it to 2^64
    // and break the round trip.
    r.identity.runtime_generation = 18446744073709551615ull;
    r.permission_ceiling = ceiling();
    r.plan_command_id = "cmd-plan-1";
    r.status = "paused";
    r.runtime_graph = graph();
    r.graph_digest = kGraphDigest;
    r.instance_id = "inst1";
    r.run_id = "run1";
    r.pending_operation = "pause";
    r.pending_command_id = "cmd-pause-1";
    r.pending_observed_graph_digest = kGraphDigest;
    r.pending_observed_status = "running";
    r.pending_target_node_id = "n1";
    r.pending_previous_run_id = "run0";
    return r;
}

inline RuntimeNodeDetail node_detail() {
    RuntimeNodeDetail d;
    d.schema_version = "lw-agent.rovoze-runtime-node-detail.v1";
    d.run_id = "run1";
    d.node_id = "n1";
    d.title = "Build";
    d.type = "task";
    d.status = "succeeded";
    d.duration_ms = fdn::json::Value(1500.0);
    d.live = false;
    // Inputs and outputs pair an availability flag with a field count; review and error pair a
    // presence flag with an optional text.
    d.inputs = {true, 2};
    d.outputs = {false, 0};
    d.artifacts = {1};
    d.review = {false, std::nullopt};
    d.error = {true, std::string("E1")};
    return d;
}

// A rejection the facade answered; `bundleBase64` is set to show that tombstones drop it.
inline AgentRuntimeEnvelope envelope(const std::string& operation, bool launch) {
    // The launch flag picks the optional members: with it the instance id and the node detail with
    // its digest, without it the graph and an empty decision list. It is not derived from
    // operation, so the caller has to pass values that agree.
    AgentRuntimeEnvelope e;
    e.ok = false;
    e.replayed = false;
    e.operation = operation;
    e.authority = {"tessery-local", true};
    e.flow_ref = "flow1";
    e.version = "1.0.0";
    e.plan_digest = repeat("11");
    e.exec_digest = repeat("22");
    e.bundle_sha256 = repeat("33");
    e.app_id = "app1";
    if (launch) e.instance_id = "inst1";
    e.status = "rejected";
    if (!launch) e.runtime_graph = graph();
    e.graph_digest = kGraphDigest;
    if (launch) {
        e.node_detail = node_detail();
        e.detail_digest = kNodeDetailDigest;
    } else {
        e.human_decisions = fdn::json::Value::array();
    }
    // For "plan" the id becomes "cmd-plan-1", the one plan_tombstone passes. The receipt repeats
    // the command id, digest and time of the envelope.
    e.receipt = {"lw-agent.rovoze-runtime-receipt.v2", "cmd-" + operation + "-1", "rejected", repeat("44"), kTime};
    e.command_id = "cmd-" + operation + "-1";
    e.receipt_digest = repeat("44");
    e.observed_at = kTime;
    e.bundle_base64 = "AAEC";
    e.workspace_root_digest = repeat("ab");
    e.permission_digest = kCeilingDigest;
    fdn::json::Value error = fdn::json::Value::object();
    error.set("code", "REJECTED").set("message", "policy said no");
    e.error = error;
    return e;
}

inline RuntimeCommandTombstone plan_tombstone() {
    // Carries the intent and no record; the launch tombstone does the reverse, so both optional
    // parts have a sample.
    return new_command_tombstone("plan", "cmd-plan-1", kPlanKey, intent(), std::nullopt, envelope("plan", false));
}

inline RuntimeCommandTombstone launch_tombstone() {
    return new_command_tombstone("launch", "cmd-launch-1", kPlanKey, std::nullopt, full_record(),
                                 envelope("launch", true));
}

inline ChallengeRecord challenge() {
    ChallengeRecord c;
    c.schema = kChallengeRecordSchema;
    c.challenge_id = "lch_0f1e2d3c4b5a49788796a5b4c3d2e1f0";
    c.nonce = "9a8b7c6d5e4f40318293a4b5c6d7e8f9";
    c.action = "rediru.zuzod_run";
    c.request_digest = "adf42027d0f6687c5ac4a673c2379669aaf78f850b8c6d4059777056753b661e";
    c.resource_digest = "610dfed43775088880d93ebeedd14f2550dacbf423a3568af00dc3b91f925143";
    c.issued_at = "2026-12-13T10:00:00+00:00";
    // Three minutes after issue. The consumed time and the receipt id stay unset.
    c.expires_at = "2026-12-13T10:03:00+00:00";
    return c;
}

inline GrantScopeRecord grant_scope() {
    // Nine strings in member order: swapping two of them compiles and silently changes the record.
    return {"t1",
            "acct1",
            "p1",
            "task1",
            "ws_1",
            "lease_1",
            "4005e9939dcf17a272d02955771a7d56afe2f9f76e848d632076cf2d0e219837",
            "rediru.workspace_diff",
            "host1"};
}

inline RevocationRecord revocation() {
    return {"grant1", "compromised \"key\"", "2026-12-13T11:00:00.500+00:00", "claim1", "t1", grant_scope()};
}

inline CapabilityReceipt closed_receipt() {
    CapabilityReceipt r;
    r.schema = kCapabilityReceiptSchema;
    r.receipt_id = "lcr_00112233445566778899aabbccddeeff";
    r.idempotency_key = "idem-1";
    r.action = "rediru.zuzod_run";
    // The account id of this scope is left at its default, which the receipt stores as an empty
    // string.
    r.scope.tenant_id = "t1";
    r.scope.project_id = "p1";
    r.scope.task_id = "task1";
    r.scope.workspace_id = "ws_1";
    r.scope.request_digest = "adf42027d0f6687c5ac4a673c2379669aaf78f850b8c6d4059777056753b661e";
    r.scope.resource_digest = "610dfed43775088880d93ebeedd14f2550dacbf423a3568af00dc3b91f925143";
    r.scope.claim_id = "claim1";
    r.fencing_epoch = 7;
    r.workspace_lease_id = "lease_1";
    r.tool_host_id = "host1";
    r.capability_grant_id = "grant1";
    r.status = "completed";
    r.authorized_at = "2026-12-13T10:01:00+00:00";
    r.finished_at = "2026-12-13T10:01:02.000250+00:00";
    r.response_status = 200;
    r.response_digest = "4b71137a5357156cbe670a7fe9bcb34cf40d89e3072dea4ce311c4b0d11113e7";
    // JSON text held as a plain string, so its quotes are escaped when the receipt is written.
    r.response_body = "{\"ok\":true}";
    r.content_type = "application/json";
    r.evidence_digest = repeat("55");
    return r;
}

// The same receipt while its request still runs: pending, none of the outcome members.
inline CapabilityReceipt pending_receipt() {
    // Copying the closed receipt keeps the shared members in step. An outcome member added there
    // needs a reset below as well.
    CapabilityReceipt r = closed_receipt();
    r.status = "pending";
    r.finished_at.reset();
    r.response_status.reset();
    r.response_digest.reset();
    r.response_body.reset();
    r.content_type.reset();
    r.evidence_digest.reset();
    return r;
}

}  // namespace rediru::capability::samples
