#include "support/runtime_receipts.hpp"

#include "foundation/crypto.hpp"

namespace rediru::testing {

using fdn::json::Value;

std::string runtime_value_digest(std::string_view label, const Value& value) {
    std::string bytes(label);
    bytes.push_back('\0');
    bytes += fdn::json::canonical_bytes(value);
    return fdn::sha256_hex(bytes);
}

std::string runtime_graph_digest_of(const Value& graph_or_null) {
    return runtime_value_digest("lw-agent.rovoze-runtime.graph.v1", graph_or_null);
}

Value sealed_envelope(Value e) {
    const Value* graph = e.find("runtimeGraph");
    e.set("graphDigest", runtime_graph_digest_of(graph ? *graph : Value()));
    auto member = [&](const char* name) {
        const Value* v = e.find(name);
        return v ? *v : Value();
    };
    Value doc = Value::object();
    for (const char* name : {"appId", "bundleSha256", "commandId", "execDigest", "flowRef", "graphDigest", "instanceId",
                             "operation", "permissionDigest", "planDigest", "runId", "status", "version"})
        doc.set(name, member(name));
    if (e.find("detailDigest")) doc.set("detailDigest", member("detailDigest"));
    doc.set("receiptStatus", *e.find("receipt")->find("status"));
    if (member("operation").as_string() != "plan") doc.set("workspaceRootDigest", member("workspaceRootDigest"));
    const std::string digest = runtime_value_digest("lw-agent.rovoze-runtime.receipt.v2", doc);
    e.find("receipt")->set("receiptDigest", digest);
    e.set("receiptDigest", digest);
    return e;
}

Value plan_receipt(std::string_view request_body, const PlanAnswer& answer) {
    const Value request = fdn::json::parse(request_body).value();
    const std::string command_id = request.find("commandId")->as_string();
    const std::string observed_at = "2026-12-13T10:00:00.5+00:00";
    Value receipt = Value::object();
    receipt.set("schema", "lw-agent-runtime-receipt.v1");
    receipt.set("commandId", command_id);
    receipt.set("status", answer.completed ? "completed" : "failed");
    receipt.set("observedAt", observed_at);
    Value authority = Value::object();
    authority.set("id", "lw-agent-runtime");
    authority.set("verified", true);
    Value e = Value::object();
    e.set("ok", answer.completed);
    e.set("replayed", false);
    e.set("operation", "plan");
    e.set("authority", std::move(authority));
    e.set("flowRef", *request.find("flowRef"));
    e.set("version", *request.find("version"));
    e.set("planDigest", fdn::sha256_hex("plan of " + command_id));
    e.set("execDigest", fdn::sha256_hex("exec of " + command_id));
    e.set("bundleSha256", answer.bundle_sha256.value_or(fdn::sha256_hex(answer.bundle)));
    e.set("appId", *request.find("flowRef"));
    e.set("instanceId", Value());
    e.set("runId", Value());
    e.set("status", answer.status);
    e.set("runtimeGraph", answer.graph);
    e.set("receipt", std::move(receipt));
    e.set("commandId", command_id);
    e.set("observedAt", observed_at);
    e.set("bundleBase64", answer.bundle_base64.value_or(fdn::base64_encode(answer.bundle)));
    e.set("permissionDigest", *request.find("permissionDigest"));
    if (!answer.completed) {
        Value error = Value::object();
        error.set("code", "PLAN_REFUSED");
        e.set("error", std::move(error));
    }
    return sealed_envelope(std::move(e));
}

}  // namespace rediru::testing
