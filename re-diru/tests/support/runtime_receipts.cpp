/*
 * Builds the runtime's JSON receipts from the request a fake facade received. The plan, launch,
 * command and snapshot builders each read the request, copy the binding members it carries into a
 * RuntimeAnswer and hand that to one envelope builder, which seals the result. Sealing comes last
 * because the receipt digest covers the graph digest and most identifying members, so changing one
 * of those afterwards calls for sealing again. Each builder needs a text `commandId` in its
 * request.
 */
#include "support/runtime_receipts.hpp"

#include "foundation/crypto.hpp"
#include "foundation/http_server.hpp"

namespace rediru::testing {

using fdn::json::Value;

namespace {

constexpr const char* kObservedAt = "2026-12-13T10:00:00.5+00:00";

// An unset value becomes an explicit null, so `instanceId`, `runId` and `status` are present in
// every envelope.
Value text_or_null(const std::optional<std::string>& t) { return t ? Value(*t) : Value(); }

Value binding_of(const Value& source, bool with_root) {
    Value b = Value::object();
    // Members the source lacks are skipped rather than set to null, so the envelope lacks them
    // too.
    for (const char* name : {"flowRef", "version", "planDigest", "execDigest", "bundleSha256", "appId", "permissionDigest"})
        if (const Value* v = source.find(name)) b.set(name, *v);
    if (with_root)
        if (const Value* v = source.find("workspaceRootDigest")) b.set("workspaceRootDigest", *v);
    return b;
}

}  // namespace

std::string runtime_value_digest(std::string_view label, const Value& value) {
    std::string bytes(label);
    // The zero byte marks where the label ends: without it, label "ab" with bytes "c" would hash
    // the same as label "a" with bytes "bc".
    bytes.push_back('\0');
    bytes += fdn::json::canonical_bytes(value);
    return fdn::sha256_hex(bytes);
}

std::string runtime_graph_digest_of(const Value& graph_or_null) {
    return runtime_value_digest("lw-agent.rovoze-runtime.graph.v1", graph_or_null);
}

Value sealed_envelope(Value e) {
    const Value* graph = e.find("runtimeGraph");
    // Set before the receipt document is built, because that document reads `graphDigest` back
    // from the envelope. A missing graph is hashed as null, so there is a digest even then.
    e.set("graphDigest", runtime_graph_digest_of(graph ? *graph : Value()));
    // A missing member reads as null, so an envelope without `instanceId` gets the same receipt
    // digest as one where it is null.
    auto member = [&](const char* name) {
        const Value* v = e.find(name);
        return v ? *v : Value();
    };
    Value doc = Value::object();
    for (const char* name : {"appId", "bundleSha256", "commandId", "execDigest", "flowRef", "graphDigest", "instanceId",
                             "operation", "permissionDigest", "planDigest", "runId", "status", "version"})
        doc.set(name, member(name));
    // Added only when present; a null here would change the digest of every receipt that has no
    // node detail.
    if (e.find("detailDigest")) doc.set("detailDigest", member("detailDigest"));
    doc.set("receiptStatus", *e.find("receipt")->find("status"));
    // Every operation but "plan" includes the root digest, as null when the envelope has none.
    // `operation` must therefore be text, and the envelope must already hold a `receipt` with a
    // `status`.
    if (member("operation").as_string() != "plan") doc.set("workspaceRootDigest", member("workspaceRootDigest"));
    const std::string digest = runtime_value_digest("lw-agent.rovoze-runtime.receipt.v2", doc);
    // `receiptDigest` is not among the hashed members, so an envelope that was sealed before can
    // be sealed again after a change.
    e.find("receipt")->set("receiptDigest", digest);
    e.set("receiptDigest", digest);
    return e;
}

Value runtime_envelope(const RuntimeAnswer& a) {
    Value receipt = Value::object();
    receipt.set("schema", "lw-agent-runtime-receipt.v1");
    receipt.set("commandId", a.command_id);
    // `completed` decides this status, `ok` and the error member. The envelope's top-level
    // `status` comes from the answer on its own, so a failed receipt can still state a run status.
    receipt.set("status", a.completed ? "completed" : "failed");
    receipt.set("observedAt", kObservedAt);
    Value authority = Value::object();
    authority.set("id", "lw-agent-runtime");
    authority.set("verified", true);
    Value e = Value::object();
    for (const auto& [name, value] : a.binding.as_object()) e.set(name, value);
    e.set("ok", a.completed);
    e.set("replayed", false);
    e.set("operation", a.operation);
    e.set("authority", std::move(authority));
    e.set("instanceId", text_or_null(a.instance_id));
    e.set("runId", text_or_null(a.run_id));
    e.set("status", text_or_null(a.status));
    e.set("runtimeGraph", a.graph);
    e.set("receipt", std::move(receipt));
    e.set("commandId", a.command_id);
    e.set("observedAt", kObservedAt);
    if (a.bundle_base64) e.set("bundleBase64", *a.bundle_base64);
    if (!a.completed) {
        Value error = Value::object();
        error.set("code", "COMMAND_REFUSED");
        e.set("error", std::move(error));
    }
    return sealed_envelope(std::move(e));
}

Value plan_receipt(std::string_view request_body, const PlanAnswer& answer) {
    const Value request = fdn::json::parse(request_body).value();
    const std::string command_id = request.find("commandId")->as_string();
    RuntimeAnswer a{.operation = "plan", .command_id = command_id, .completed = answer.completed};
    a.binding = binding_of(request, false);
    // These two digests depend on the command id alone: the same command gets the same pair again,
    // and another command a different one, whatever else the request says.
    a.binding.set("planDigest", fdn::sha256_hex("plan of " + command_id));
    a.binding.set("execDigest", fdn::sha256_hex("exec of " + command_id));
    // The digest is taken over the raw bundle, not its base64 text. As the stated digest and the
    // sent base64 can be replaced separately, a test can make them disagree.
    a.binding.set("bundleSha256", answer.bundle_sha256.value_or(fdn::sha256_hex(answer.bundle)));
    // The app id repeats the request's `flowRef`, which must therefore be present.
    a.binding.set("appId", *request.find("flowRef"));
    a.status = answer.status;
    a.graph = answer.graph;
    a.bundle_base64 = answer.bundle_base64.value_or(fdn::base64_encode(answer.bundle));
    return runtime_envelope(a);
}

Value launch_receipt(std::string_view request_body, std::optional<std::string> instance_id,
                     std::optional<std::string> run_id, std::optional<std::string> status, bool completed,
                     const Value& graph) {
    const Value request = fdn::json::parse(request_body).value();
    RuntimeAnswer a{.operation = "launch", .command_id = request.find("commandId")->as_string(), .completed = completed};
    // Unlike a plan, a launch carries the request's `workspaceRootDigest`, which sealing then
    // covers.
    a.binding = binding_of(request, true);
    a.instance_id = std::move(instance_id);
    a.run_id = std::move(run_id);
    a.status = std::move(status);
    a.graph = graph;
    return runtime_envelope(a);
}

std::string node_detail_digest_of(const Value& detail) {
    return runtime_value_digest("lw-agent.rovoze-runtime.node-detail.v1", detail);
}

Value command_receipt(std::string_view target, std::string_view request_body, const CommandAnswer& answer) {
    const Value request = fdn::json::parse(request_body).value();
    // The operation is the last path segment: a target ending in "/i1/pause" gives "pause". A
    // query string would become part of the name.
    const std::string operation(target.substr(target.rfind('/') + 1));
    RuntimeAnswer a{.operation = operation, .command_id = request.find("commandId")->as_string(),
                    .completed = answer.completed};
    a.binding = binding_of(request, true);
    a.instance_id = request.find("instanceId")->as_string();
    const Value* run = request.find("runId");
    // The answer's run id wins, then the request's if it is text. With neither, the receipt states
    // an empty string, not null.
    a.run_id = !answer.run_id.empty() ? answer.run_id : (run && run->is_string() ? run->as_string() : "");
    a.status = answer.status;
    a.graph = answer.graph;
    if (!answer.node_detail) return runtime_envelope(a);
    // The detail and its digest take part in the receipt digest: seal again with them in place.
    Value e = runtime_envelope(a);
    e.set("nodeDetail", *answer.node_detail);
    e.set("detailDigest", node_detail_digest_of(*answer.node_detail));
    return sealed_envelope(std::move(e));
}

Value snapshot_receipt(std::string_view target, const std::string& instance_id, const std::string& run_id,
                       std::optional<std::string> status, const Value& graph, bool completed) {
    Value query = Value::object();
    const auto mark = target.find('?');
    // Only the part after '?' is read: in "/s?commandId=c1" the mark is at 2, so parsing starts at
    // 3. Without a query there would be no `commandId` for the next step to read.
    for (auto& [name, value] : fdn::http::form_pairs(mark == std::string_view::npos ? "" : target.substr(mark + 1)))
        query.set(name, value);
    RuntimeAnswer a{.operation = "snapshot", .command_id = query.find("commandId")->as_string(), .completed = completed};
    a.binding = binding_of(query, true);
    a.instance_id = instance_id;
    a.run_id = run_id;
    a.status = std::move(status);
    a.graph = graph;
    return runtime_envelope(a);
}

}  // namespace rediru::testing
