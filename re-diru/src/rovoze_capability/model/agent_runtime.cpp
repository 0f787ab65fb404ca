#include "rovoze_capability/model/agent_runtime.hpp"

#include "rovoze_capability/model/digests.hpp"

namespace rediru::capability {

using fdn::json::Value;
using fdn::json::Writer;

fdn::json::ParseResult<AgentRuntimeEnvelope> decode_stored_runtime_envelope(std::string_view text, fdn::json::Input input) {
    return fdn::json::read_record(text, json_tables::kAgentRuntimeEnvelope, {input, /*member_paths=*/false, /*whole_document=*/true});
}

fdn::json::ParseResult<RuntimeNodeDetail> decode_stored_node_detail(std::string_view text, fdn::json::Input input) {
    return fdn::json::read_record(text, json_tables::kRuntimeNodeDetail, {input, /*member_paths=*/false, /*whole_document=*/true});
}

namespace {

Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

Value value_summary(const RuntimeNodeValueSummary& s) {
    Value v = Value::object();
    v.set("available", s.available);
    v.set("fieldCount", s.field_count);
    return v;
}

void write_value_summary(Writer& w, std::string_view name, const RuntimeNodeValueSummary& s) {
    w.key(name).begin_object();
    w.member("available", s.available);
    w.member("fieldCount", s.field_count);
    w.end_object();
}

}  // namespace

Value encode_runtime_authority(const AgentRuntimeAuthority& a) {
    Value v = Value::object();
    v.set("id", a.id);
    v.set("verified", a.verified);
    return v;
}

Value encode_command_receipt(const AgentRuntimeReceipt& r) {
    Value v = Value::object();
    v.set("schema", r.schema);
    v.set("commandId", r.command_id);
    v.set("status", r.status);
    v.set("receiptDigest", r.receipt_digest);
    v.set("observedAt", r.observed_at);
    return v;
}

Value encode_run_node(const RuntimeNodeDetail& d) {
    Value v = Value::object();
    v.set("schemaVersion", d.schema_version);
    v.set("runId", d.run_id);
    v.set("nodeId", d.node_id);
    v.set("title", d.title);
    v.set("type", d.type);
    v.set("status", d.status);
    v.set("durationMs", d.duration_ms ? *d.duration_ms : Value());
    v.set("live", d.live);
    v.set("inputs", value_summary(d.inputs));
    v.set("outputs", value_summary(d.outputs));
    Value artifacts = Value::object();
    artifacts.set("count", d.artifacts.count);
    v.set("artifacts", std::move(artifacts));
    Value review = Value::object();
    review.set("present", d.review.present);
    review.set("status", optional_text(d.review.status));
    v.set("review", std::move(review));
    Value error = Value::object();
    error.set("present", d.error.present);
    error.set("code", optional_text(d.error.code));
    v.set("error", std::move(error));
    return v;
}

std::string node_detail_digest(const RuntimeNodeDetail& detail) {
    return json_value_digest(kNodeDetailDigestLabel, encode_run_node(detail));
}

void serialize_node_review_summary(Writer& w, const RuntimeNodeReviewSummary& r) {
    w.key("review").begin_object();
    w.member("present", r.present);
    w.member("status", optional_text(r.status));
    w.end_object();
}

void serialize_node_error_summary(Writer& w, const RuntimeNodeErrorSummary& e) {
    w.key("error").begin_object();
    w.member("present", e.present);
    w.member("code", optional_text(e.code));
    w.end_object();
}

void serialize_stored_node_detail(Writer& w, const RuntimeNodeDetail& d) {
    w.begin_object();
    w.member("schemaVersion", d.schema_version);
    w.member("runId", d.run_id);
    w.member("nodeId", d.node_id);
    w.member("title", d.title);
    w.member("type", d.type);
    w.member("status", d.status);
    w.member("durationMs", d.duration_ms ? *d.duration_ms : Value());
    w.member("live", d.live);
    write_value_summary(w, "inputs", d.inputs);
    write_value_summary(w, "outputs", d.outputs);
    w.key("artifacts").begin_object();
    w.member("count", d.artifacts.count);
    w.end_object();
    serialize_node_review_summary(w, d.review);
    serialize_node_error_summary(w, d.error);
    w.end_object();
}

void serialize_stored_runtime_envelope(Writer& w, const AgentRuntimeEnvelope& e) {
    w.begin_object();
    w.member("ok", e.ok);
    w.member("replayed", e.replayed);
    w.member("operation", e.operation);
    w.key("authority").begin_object();
    w.member("id", e.authority.id);
    w.member("verified", e.authority.verified);
    w.end_object();
    w.member("flowRef", e.flow_ref);
    w.member("version", e.version);
    w.member("planDigest", e.plan_digest);
    w.member("execDigest", e.exec_digest);
    w.member("bundleSha256", e.bundle_sha256);
    w.member("appId", e.app_id);
    w.member("instanceId", optional_text(e.instance_id));
    w.member("runId", optional_text(e.run_id));
    w.member("status", optional_text(e.status));
    w.member("runtimeGraph", e.runtime_graph ? *e.runtime_graph : Value());
    w.member("graphDigest", e.graph_digest);
    if (e.human_decisions) w.member("humanDecisions", *e.human_decisions);
    if (e.node_detail) {
        w.key("nodeDetail");
        serialize_stored_node_detail(w, *e.node_detail);
    }
    if (e.detail_digest) w.member("detailDigest", *e.detail_digest);
    w.key("receipt").begin_object();
    w.member("schema", e.receipt.schema);
    w.member("commandId", e.receipt.command_id);
    w.member("status", e.receipt.status);
    w.member("receiptDigest", e.receipt.receipt_digest);
    w.member("observedAt", e.receipt.observed_at);
    w.end_object();
    w.member("commandId", e.command_id);
    w.member("receiptDigest", e.receipt_digest);
    w.member("observedAt", e.observed_at);
    if (e.bundle_base64) w.member("bundleBase64", *e.bundle_base64);
    if (e.workspace_root_digest) w.member("workspaceRootDigest", *e.workspace_root_digest);
    w.member("permissionDigest", e.permission_digest);
    if (e.error) w.member("error", *e.error);
    w.end_object();
}

}  // namespace rediru::capability
