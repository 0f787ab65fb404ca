/*
 * Drives a running service through its agent-runtime routes with signed requests. The constructor
 * writes a key, starts the service, mounts a repository and takes a lease; the mount, lease and
 * epoch it learns go into the later requests. A command's body is built from a plan body or a
 * stored plan record, then post or get gives it a claim, a grant and an idempotency key, fetches a
 * challenge for it and sends it signed. Plan records are read straight from the service's state
 * file, not through a route.
 */
#include "support/agent_runtime_client.hpp"

#include <algorithm>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "foundation/crypto.hpp"
#include "foundation/http_server.hpp"
#include "rovoze_capability/model/digests.hpp"
#include "support/git_fixture.hpp"
#include "support/runtime_receipts.hpp"

namespace rediru::testing {

using fdn::json::Value;

namespace {

// Text that does not parse becomes a null value, so callers cannot tell it from a literal null.
Value parsed(const std::string& text) {
    auto v = fdn::json::parse(text);
    return v ? *v : Value();
}

std::string error_member(const HttpReply& reply, const char* name) {
    const Value v = reply_json(reply);
    const Value* error = v.find("error");
    const Value* m = error && error->is_object() ? error->find(name) : nullptr;
    return m && m->is_string() ? m->as_string() : std::string();
}

}  // namespace

Value reply_json(const HttpReply& reply) { return parsed(reply.body); }

// The two placeholders let a failed comparison show whether the member was missing or had another
// type.
std::string text_member(const Value& v, const char* name) {
    const Value* m = v.find(name);
    return m && m->is_string() ? m->as_string() : std::string(m ? "<not text>" : "<absent>");
}

// The command ids come from the device, so device "d1" plans as "plan-d1" and launches as
// "launch-d1". A null value means that a command was not answered with 200 or that no record was
// found.
Value AgentRuntimeClient::bound_plan(const std::string& device, bool launch) {
    Value body = plan_body("plan-" + device);
    body.set("deviceId", device);
    if (plan(body, "plan-" + device).status != 200) return Value();
    std::string key;
    const Value all = state();
    // The plan key is found by looking through the stored records for the device. With several
    // records of one device the last one visited wins, so each call should use a device of its
    // own.
    for (const auto& [k, record] : all.find("runtimePlans")->as_object())
        if (text_member(record, "deviceId") == device) key = k;
    if (launch) {
        const std::string cmd = "launch-" + device;
        // The parameter named launch hides the method, hence this->.
        if (this->launch(binding_members(plan_record(key), "launch", cmd), cmd).status != 200) return Value();
    }
    // Read again from the file, so that the record includes what the launch changed.
    return plan_record(key);
}

// Each operation adds to the binding members only what its own route takes. For "node-result" with
// target "n1" that is runId, the observed digest and status, and nodeId "n1"; "rerun" names the
// target stepId and adds empty overrides and breakpoints.
Value AgentRuntimeClient::command_body(const Value& record, const std::string& operation,
                                       const std::string& command_id, const std::string& target) {
    Value b = binding_members(record, operation, command_id);
    if (operation == "launch") return b;
    b.set("runId", text_member(record, "runId"));
    // These two report the graph and status the caller last saw, so a record read before a later
    // change sends the older observation.
    if (operation == "rerun" || operation == "node-result") {
        b.set("observedGraphDigest", text_member(record, "graphDigest"));
        b.set("observedStatus", text_member(record, "status"));
    }
    if (operation == "rerun") {
        b.set("stepId", target);
        b.set("overrides", Value::object());
        b.set("breakpoints", Value::array());
    }
    if (operation == "node-result") b.set("nodeId", target);
    return b;
}
std::string reply_code(const HttpReply& reply) { return error_member(reply, "code"); }
std::string reply_message(const HttpReply& reply) { return error_member(reply, "message"); }

// Any step that fails returns early and leaves started_ false, so callers check started() before
// using the mount or lease. The folder is kept by reference and must outlive the client.
AgentRuntimeClient::AgentRuntimeClient(const fdn::test::TempDir& tmp, const EnvChanges& env) : tmp_(tmp) {
    // The signer comes first because it writes the public key file whose path goes into the
    // service's environment.
    signer_.emplace(tmp.path());
    EnvChanges all{{"LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH", signer_->public_key_path()},
                   {"LW_BASE_ROVOZE_CAPABILITY_KEY_ID", "k1"},
                   {"LW_ROVOZE_RUNTIME_TOKEN", "tok-1"}};
    // The caller's entries are applied last and so replace the defaults of the same name.
    for (const auto& [name, value] : env) all[name] = value;
    env_ = all;
    // An existing repository is reused, so a second client can be made on the same folder.
    if (!std::filesystem::exists(tmp / "repo")) make_repo(tmp / "repo");
    svc_.emplace(ServiceProcess::start(tmp, all));
    if (!svc_->wait_for_banner()) return;
    const HeaderList json = {{"Content-Type", "application/json"}};
    auto mounted = svc_->post("/api/workspace/mounts", R"({"path":")" + (tmp / "repo").string() + R"("})", json);
    if (mounted.status != 200) return;
    mount_id_ = parsed(mounted.body).find("mount")->find("mountId")->as_string();
    started_ = take_another_lease();
}

bool AgentRuntimeClient::restart(const EnvChanges& env) {
    // The merged environment is not stored: a later restart begins again from that of the first
    // start.
    EnvChanges all = env_;
    for (const auto& [name, value] : env) all[name] = value;
    // The old process must be gone before the new one starts on the same state.
    svc_.reset();
    svc_.emplace(ServiceProcess::start(tmp_, all));
    return svc_->wait_for_banner();
}

bool AgentRuntimeClient::take_another_lease() {
    auto leased = svc_->post("/api/workspace/mounts/" + mount_id_ + "/leases",
                             R"({"mode":"worktree","holder":{"product":"rovoze","tenantId":"t1","projectId":"p1",)"
                             R"("taskId":"k1","workspaceId":"w1"}})",
                             {{"Content-Type", "application/json"}});
    if (leased.status != 200) return false;
    // Copied out, because find points into the temporary document, which ends with this statement.
    const Value lease = *parsed(leased.body).find("lease");
    // A grant stays bound to the scope, lease included, it was first used under.
    if (!lease_id_.empty()) grant_suffix_ = "-" + lease.find("leaseId")->as_string();
    // Set only after the check above, which uses the former lease id to tell a first lease from a
    // later one. The first leaves the suffix empty; a later lease "L2" makes the plan grant
    // "g-rediru.agent_app_plan-L2".
    lease_id_ = lease.find("leaseId")->as_string();
    lease_root_ = lease.find("isolatedPath")->as_string();
    epoch_ = lease.find("fencingEpoch")->as_u64();
    return true;
}

// The body must already hold workflow and permissionCeiling, the latter with lists of text only.
// The ceiling in the body stays as written; just its digest is taken over the normal form.
void AgentRuntimeClient::sign_digests(Value& body) {
    body.set("sourceDigest", fdn::sha256_hex(fdn::json::canonical_bytes(*body.find("workflow"))));
    // The ceiling's digest is over its normal form: trimmed, sorted, without repeats.
    Value normal = Value::object();
    for (const auto& [name, list] : body.find("permissionCeiling")->as_object()) {
        std::vector<std::string> entries;
        for (const auto& entry : list.as_array()) {
            std::string t = entry.as_string();
            while (!t.empty() && t.front() == ' ') t.erase(0, 1);
            while (!t.empty() && t.back() == ' ') t.pop_back();
            entries.push_back(t);
        }
        std::sort(entries.begin(), entries.end());
        // unique drops only neighbouring repeats, so the sort has to come first: "b ", " a", "b"
        // are trimmed, sorted to "a", "b", "b" and end as "a", "b".
        entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
        Value array = Value::array();
        for (auto& e : entries) array.as_array().push_back(Value(e));
        normal.set(name, std::move(array));
    }
    body.set("permissionDigest", runtime_value_digest("rovoze.agent-app.permission-ceiling.v1", normal));
}

Value AgentRuntimeClient::plan_body(const std::string& command_id, std::uint64_t generation) const {
    return plan_body_on(mount_id_, command_id, generation);
}

Value AgentRuntimeClient::plan_body_on(const std::string& mount_id, const std::string& command_id,
                                       std::uint64_t generation) {
    Value ceiling = Value::object();
    for (const char* list : {"network", "secrets", "tools", "workspace"}) ceiling.set(list, Value::array());
    Value workflow = Value::object();
    workflow.set("name", "flow one");
    workflow.set("steps", Value::array());
    Value body = Value::object();
    body.set("schema", "rovoze.agent-app.plan-request.v1");
    body.set("commandId", command_id);
    body.set("deviceId", "dev-1");
    body.set("workerNodeId", "node-1");
    body.set("workspaceMountId", mount_id);
    body.set("runtimeGeneration", generation);
    body.set("flowRef", "flow-1");
    body.set("version", "v1");
    body.set("permissionCeiling", std::move(ceiling));
    body.set("workflow", std::move(workflow));
    // Last, because the digests are computed from the workflow and ceiling set above.
    sign_digests(body);
    return body;
}

HttpReply AgentRuntimeClient::post(const std::string& route, const std::string& action, const Value& body,
                                   const std::string& command_id, std::optional<std::string> claim_id) {
    // The default claim is worked out even when the caller gives one, so the counter moves on
    // every call. Numbers may be skipped but do not repeat within one client.
    SignedRequest req = command_request(route, action, body, command_id,
                                        claim_id.value_or("claim-" + std::to_string(++claims_)), lease_id_, epoch_);
    req.grant_id += grant_suffix_;
    // The challenge is asked for the digests of this request, so method, target, body, action and
    // scope must be final by now.
    req.challenge = signer_->challenge_for(svc_->port(), req);
    return signer_->send(svc_->port(), req);
}

SignedRequest AgentRuntimeClient::command_request(const std::string& route, const std::string& action,
                                                  const Value& body, const std::string& command_id,
                                                  const std::string& claim_id, const std::string& lease_id,
                                                  std::uint64_t epoch) {
    SignedRequest req;
    req.method = "POST";
    req.target = "/api/rovoze/agent-runtime/" + route;
    req.body = fdn::json::to_compact(body);
    req.action = action;
    req.authority_kind = "physical-lease";
    req.workspace_lease_id = lease_id;
    req.fencing_epoch = epoch;
    req.claim_id = claim_id;
    // A grant is bound to the one action it was made for.
    req.grant_id = "g-" + action;
    // The key covers the claim and the epoch as well as the command, so both are set before it.
    // Posting one command twice under fresh claims gives two different keys; passing the same
    // claim_id under the same lease epoch repeats the key.
    req.idempotency_key =
        capability::command_idempotency_digest(req.tenant_id, req.task_id, command_id, req.claim_id, req.fencing_epoch);
    return req;
}

HttpReply AgentRuntimeClient::instance_command(const std::string& instance_id, const std::string& operation,
                                               const Value& body, const std::string& command_id) {
    std::string action = "rediru.agent_app_" + operation;
    // Actions are spelled with underscores while the route keeps its hyphen: "node-result" goes to
    // .../node-result under rediru.agent_app_node_result.
    std::replace(action.begin(), action.end(), '-', '_');
    // Encoding keeps the id one path segment: "a/b" becomes "a%2Fb".
    return post("instances/" + std::string(boost::urls::encode(instance_id, boost::urls::unreserved_chars)) + "/" +
                    operation,
                action, body, command_id);
}

HttpReply AgentRuntimeClient::get(const std::string& route_and_query, const std::string& action,
                                  const std::string& command_id) {
    // Built as a POST first and then changed; that is sound because the idempotency key depends on
    // neither method, target nor body.
    SignedRequest req = command_request("", action, Value(), command_id, "claim-" + std::to_string(++claims_), lease_id_,
                                        epoch_);
    req.grant_id += grant_suffix_;
    req.method = "GET";
    req.target = "/api/rovoze/agent-runtime/" + route_and_query;
    // The null value was written out as the text "null"; it has to go before the request digest is
    // taken, since a GET is sent without a body.
    req.body.clear();
    req.challenge = signer_->challenge_for(svc_->port(), req);
    return signer_->send(svc_->port(), req);
}

Value AgentRuntimeClient::binding_members(const Value& record, const std::string& kind, const std::string& command_id) {
    Value v = Value::object();
    v.set("schema", "rovoze.agent-app." + kind + "-request.v1");
    v.set("commandId", command_id);
    // Members are copied with their JSON type, and those the record lacks are left out rather than
    // sent as null.
    for (const char* name : {"deviceId", "workerNodeId", "workspaceMountId", "runtimeGeneration", "flowRef", "version",
                             "sourceDigest", "planDigest", "execDigest", "bundleSha256", "appId", "permissionDigest"})
        if (const Value* m = record.find(name)) v.set(name, *m);
    return v;
}

Value AgentRuntimeClient::snapshot_query(const Value& record, const std::string& command_id) {
    Value q = binding_members(record, "snapshot", command_id);
    const Value* run = record.find("runId");
    // A record without a run asks with an empty runId, so the member is there in either case.
    q.set("runId", run ? *run : Value(""));
    return q;
}

HttpReply AgentRuntimeClient::snapshot(const std::string& instance_id, const Value& query, const std::string& command_id) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // Text goes in bare and other values as compact JSON, so generation 1 becomes
    // runtimeGeneration=1. The query is part of the target and so is covered by the request
    // digest.
    for (const auto& [name, value] : query.as_object())
        pairs.emplace_back(name, value.is_string() ? value.as_string() : fdn::json::to_compact(value));
    return get("instances/" + std::string(boost::urls::encode(instance_id, boost::urls::unreserved_chars)) + "/snapshot?" + fdn::http::form_serialize(pairs),
               "rediru.agent_app_snapshot", command_id);
}

namespace {

std::string query_text(const Value& query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [name, value] : query.as_object())
        pairs.emplace_back(name, value.is_string() ? value.as_string() : fdn::json::to_compact(value));
    return fdn::http::form_serialize(pairs);
}

}  // namespace

// Receipts are read under the snapshot action, and so under the same grant as snapshots.
HttpReply AgentRuntimeClient::receipt(const std::string& command_id, const Value& query) {
    return get("commands/" + std::string(boost::urls::encode(command_id, boost::urls::unreserved_chars)) +
                   "/receipt?" + query_text(query),
               "rediru.agent_app_snapshot", command_id);
}

Value AgentRuntimeClient::receipt_query(const Value& record, const std::string& operation) {
    Value q = binding_members(record, "receipt-query", "");
    // The command id travels in the path instead. The schema is replaced too, as binding_members
    // would end it in "receipt-query-request.v1".
    q.as_object().erase("commandId");
    q.set("schema", "rovoze.agent-app.receipt-query.v1");
    q.set("operation", operation);
    return q;
}

Value AgentRuntimeClient::plan_receipt_query(const Value& plan_body) {
    Value q = Value::object();
    q.set("schema", "rovoze.agent-app.receipt-query.v1");
    q.set("operation", "plan");
    // Only members a plan request itself has; the digests and app id that planning produces are
    // left out. Each name must be present in plan_body, since the result of find is used
    // unchecked.
    for (const char* name : {"deviceId", "workerNodeId", "workspaceMountId", "runtimeGeneration", "flowRef", "version",
                             "sourceDigest", "permissionDigest"})
        q.set(name, *plan_body.find(name));
    return q;
}

Value AgentRuntimeClient::plan_record(const std::string& plan_key) const {
    // Kept in a local because the pointers below lead into it; the record is copied out on return.
    const Value s = state();
    const Value* plans = s.find("runtimePlans");
    const Value* record = plans ? plans->find(plan_key) : nullptr;
    return record ? *record : Value();
}

// The file is read on every call, so two calls may see different states.
Value AgentRuntimeClient::state() const {
    return parsed(read_file(svc_->state_root() + "/state/rovoze-capability-authority.json"));
}

}  // namespace rediru::testing
