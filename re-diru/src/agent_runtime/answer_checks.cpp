/*
 * Decides whether an answer from the local runtime proves the outcome of one exact command, and
 * builds the reply for a proven rejection. The checks are stacked: the digests are recomputed from
 * the answer's contents, then the command, operation, authority and status are compared, and for a
 * plan the stored intent is compared on top. A single mismatch makes the whole answer count as no
 * proof. The functions keep no state, and the text rules at the top serve the other admission
 * checks as well.
 */
#include "agent_runtime/answer_checks.hpp"

#include <cmath>

#include "foundation/time.hpp"
#include "rovoze_capability/model/digests.hpp"
#include "rovoze_capability/model/runtime_text.hpp"
#include "service_core/replies.hpp"

namespace rediru::capability {

using fdn::json::Value;

// An absent text becomes a null member instead of a missing one, which matters where the document
// is hashed.
Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

namespace {

// What the completed and the failed receipt share: the command, the operation, the authority, the
// digests and the two copies of the receipt's digest and time.
bool is_terminal_receipt_for(const AgentRuntimeEnvelope& e, std::string_view operation, std::string_view command_id,
                             std::string_view status) {
    // The command id, the receipt digest and the time each appear in the envelope and again in its
    // receipt, and both copies must agree. The time is not part of the receipt digest, so it is
    // tied down here, by equality and by its RFC 3339 form.
    return e.operation == operation && e.authority.id == kRuntimeAuthorityId && e.authority.verified &&
           e.receipt.schema == kRuntimeReceiptSchema && e.receipt.command_id == command_id &&
           e.command_id == command_id && e.receipt.status == status && answer_digests_match(e) &&
           e.receipt.receipt_digest == e.receipt_digest && e.receipt.observed_at == e.observed_at &&
           fdn::parse_rfc3339(e.observed_at).has_value();
}

// For a plan the app id must be the flow reference itself, so both members are compared with the
// same intent value.
bool plan_answer_matches_intent(const AgentRuntimeEnvelope& e, const RuntimePlanIntent& intent) {
    return e.flow_ref == intent.identity.flow_ref && e.version == intent.identity.version &&
           e.permission_digest == intent.permission_digest && e.app_id == intent.identity.flow_ref;
}

}  // namespace

// 64 digits are the 32 bytes of a SHA-256. Upper case is refused, so digests can be compared as
// plain text afterwards.
bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Trimming can only shorten the text, so an equal size proves that there was no space at either
// end. The limit counts bytes, not characters.
bool is_bounded_runtime_text(std::string_view text, std::size_t max_bytes) {
    return !text.empty() && text.size() <= max_bytes && fdn::trim_unicode_space(text).size() == text.size() &&
           !has_control_character(text);
}

bool is_review_status(std::string_view text) {
    return text == "pending" || text == "accepted" || text == "approved" || text == "rejected" ||
           text == "completed" || text == "revision_requested";
}

// "NODE_FAILED" passes; "_FAILED" and "9A" do not, since the first character must be a capital
// letter. Testing for empty first keeps text[0] valid.
bool is_node_error_code(std::string_view text) {
    if (text.empty() || text.size() > 80 || !(text[0] >= 'A' && text[0] <= 'Z')) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// The run and node ids must not be empty, while the title, type and status may be. A value summary
// that counts fields must also be marked available: 3 fields without the mark fail, 0 fields pass
// either way.
bool node_detail_in_bounds(const RuntimeNodeDetail& d) {
    auto free_text = [](std::string_view t, std::size_t max) { return t.size() <= max && !has_control_character(t); };
    auto summary = [](const RuntimeNodeValueSummary& s) { return s.field_count <= 10000 && (s.field_count == 0 || s.available); };
    if (d.schema_version != kNodeDetailSchemaVersion || !is_bounded_runtime_text(d.run_id, 240) ||
        !is_bounded_runtime_text(d.node_id, 180) || !free_text(d.title, 240) || !free_text(d.type, 80) ||
        !free_text(d.status, 40) || !summary(d.inputs) || !summary(d.outputs) || d.artifacts.count > 10000)
        return false;
    // The duration is kept as a JSON number, so its integer and floating forms are tested apart.
    // The finite test is needed for NaN, for which "less than 0" is false.
    if (d.duration_ms) {
        const Value& n = *d.duration_ms;
        if (n.is_i64() && n.as_i64() < 0) return false;
        if (n.is_double() && (!std::isfinite(n.as_double()) || n.as_double() < 0)) return false;
    }
    // A status needs a review that is marked present, but a present review may lack a status. The
    // error code below follows the same rule.
    if (d.review.status && !(is_review_status(*d.review.status) && d.review.present)) return false;
    if (d.error.code && !(is_node_error_code(*d.error.code) && d.error.present)) return false;
    return true;
}

// Rebuilds the document whose digest the receipt carries. Names, nulls and left-out members all
// count, so changing one here makes receipts from a runtime that still hashes the former shape
// fail.
std::string runtime_receipt_digest(const AgentRuntimeEnvelope& e) {
    Value doc = Value::object();
    doc.set("appId", e.app_id);
    doc.set("bundleSha256", e.bundle_sha256);
    doc.set("commandId", e.command_id);
    // Left out when absent, unlike instanceId or runId, which are written as null.
    if (e.detail_digest) doc.set("detailDigest", *e.detail_digest);
    doc.set("execDigest", e.exec_digest);
    doc.set("flowRef", e.flow_ref);
    doc.set("graphDigest", e.graph_digest);
    doc.set("instanceId", text_or_null(e.instance_id));
    doc.set("operation", e.operation);
    doc.set("permissionDigest", e.permission_digest);
    doc.set("planDigest", e.plan_digest);
    doc.set("receiptStatus", e.receipt.status);
    doc.set("runId", text_or_null(e.run_id));
    doc.set("status", text_or_null(e.status));
    doc.set("version", e.version);
    // A plan leaves this member out altogether; for other operations a missing digest is hashed as
    // null.
    if (e.operation != "plan") doc.set("workspaceRootDigest", text_or_null(e.workspace_root_digest));
    return json_value_digest(kRuntimeReceiptDigestLabel, doc);
}

// A node detail and its digest come together or not at all. The bounds are checked before the
// detail is hashed.
bool answer_digests_match(const AgentRuntimeEnvelope& e) {
    if (!e.node_detail) {
        if (e.detail_digest) return false;
    } else if (!e.detail_digest || !node_detail_in_bounds(*e.node_detail) || !is_lower_hex_digest(*e.detail_digest) ||
               *e.detail_digest != node_detail_digest(*e.node_detail)) {
        return false;
    }
    // An answer without a graph still needs a graph digest, the one computed for a null graph.
    const Value* graph = e.runtime_graph ? &*e.runtime_graph : nullptr;
    if (!is_lower_hex_digest(e.graph_digest) || e.graph_digest != runtime_graph_digest(graph)) return false;
    // Comes last because the receipt digest covers the graph and detail digests, not their
    // contents. With those two already proven against the contents, this one ties them all to the
    // receipt.
    return is_lower_hex_digest(e.receipt.receipt_digest) && e.receipt.receipt_digest == runtime_receipt_digest(e);
}

bool is_completed_receipt_for(const AgentRuntimeEnvelope& e, std::string_view operation,
                              std::string_view command_id) {
    // Only "node-result" may carry a detail, and it must. Half a pair, a detail without its digest
    // or the reverse, fails for any operation.
    const bool wants_detail = operation == "node-result";
    const bool has_detail = e.node_detail.has_value() && e.detail_digest.has_value();
    const bool has_none = !e.node_detail && !e.detail_digest;
    if (wants_detail ? !has_detail : !has_none) return false;
    return e.ok && is_terminal_receipt_for(e, operation, command_id, "completed");
}

// A failure carries no detail even for "node-result", so that operation needs no case of its own
// here.
bool is_failed_receipt_for(const AgentRuntimeEnvelope& e, std::string_view operation, std::string_view command_id) {
    return !e.ok && !e.node_detail && !e.detail_digest && is_terminal_receipt_for(e, operation, command_id, "failed");
}

// Asks nothing of the plan, exec and bundle digests beyond their part in the receipt digest; a
// successful plan must have all three well formed.
bool is_exact_plan_rejection(const AgentRuntimeEnvelope& e, const RuntimePlanIntent& intent,
                             std::string_view command_id) {
    return is_failed_receipt_for(e, "plan", command_id) && plan_answer_matches_intent(e, intent);
}

// Beyond the three digests, the answer must name no instance, run or workspace root: one that does
// is not accepted as a plan's receipt.
bool is_exact_plan_receipt(const AgentRuntimeEnvelope& e, const RuntimePlanIntent& intent,
                           std::string_view command_id) {
    return is_completed_receipt_for(e, "plan", command_id) && plan_answer_matches_intent(e, intent) &&
           is_lower_hex_digest(e.plan_digest) && is_lower_hex_digest(e.exec_digest) &&
           is_lower_hex_digest(e.bundle_sha256) && !e.instance_id && !e.run_id && !e.workspace_root_digest;
}

// Compares member by member, so a member added to the intent counts only once it is listed here.
bool same_plan_intent(const RuntimePlanIntent& a, const RuntimePlanIntent& b) {
    return a.schema == b.schema && a.plan_key == b.plan_key && a.lineage_key == b.lineage_key &&
           a.command_id == b.command_id && a.identity == b.identity && a.permission_ceiling == b.permission_ceiling &&
           a.permission_digest == b.permission_digest;
}

// Goes through the intents' own lineage and generation and ignores the map's key, so an intent for
// another flow or version in that generation is found too.
bool plan_generation_has_intent(const std::map<std::string, RuntimePlanIntent>& intents, std::string_view lineage_key,
                                std::uint64_t generation) {
    for (const auto& [key, intent] : intents)
        if (intent.lineage_key == lineage_key && intent.identity.runtime_generation == generation) return true;
    return false;
}

// Gives the caller the receipt's evidence with the 409. The shared members are written into a
// temporary object first, so they have the same names and shapes as set_receipt_members gives
// elsewhere.
fdn::http::Response command_rejected_reply(const AgentRuntimeEnvelope& e) {
    Value receipt = Value::object();
    set_receipt_members(receipt, e);
    fdn::Error rejected("Tessery definitively rejected the exact Runtime command", 409, "AGENT_RUNTIME_COMMAND_REJECTED");
    // Moves the values out, so `receipt` must not be read after this loop.
    for (auto& [name, value] : receipt.as_object()) rejected.with_member(name, std::move(value));
    rejected.with_member("appId", e.app_id)
        .with_member("bundleSha256", e.bundle_sha256)
        .with_member("execDigest", e.exec_digest)
        .with_member("flowRef", e.flow_ref)
        .with_member("instanceId", text_or_null(e.instance_id))
        .with_member("permissionDigest", e.permission_digest)
        .with_member("planDigest", e.plan_digest)
        .with_member("runId", text_or_null(e.run_id))
        .with_member("runtimeError", e.error ? *e.error : Value())
        .with_member("version", e.version)
        .with_member("workspaceRootDigest", text_or_null(e.workspace_root_digest));
    return capability_error_reply(rejected);
}

// Adds to the object it is given and leaves its other members alone. A missing graph or status is
// written as null, so the member is still there for the reader.
void set_receipt_members(Value& v, const AgentRuntimeEnvelope& e) {
    v.set("authority", fdn::json::encode(e.authority));
    v.set("commandId", e.command_id);
    v.set("graphDigest", e.graph_digest);
    v.set("observedAt", e.observed_at);
    v.set("operation", e.operation);
    v.set("receipt", fdn::json::encode(e.receipt));
    v.set("receiptDigest", e.receipt_digest);
    v.set("runtimeGraph", e.runtime_graph ? *e.runtime_graph : Value());
    v.set("status", text_or_null(e.status));
}

}  // namespace rediru::capability
