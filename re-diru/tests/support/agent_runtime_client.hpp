#pragma once
// The Rovoze cloud's side of the agent-runtime routes for black-box tests: a running re-diru that
// trusts a test signer and reaches a fake facade, a git repository mounted with one worktree lease
// held by the signed scope, and signed requests made for one command each.
//
//     FakeTesseryFacade facade;
//     AgentRuntimeClient client(tmp, {{"LW_ROVOZE_RUNTIME_TESSERY_URL", facade.origin()}});
//     auto reply = client.plan(client.plan_body("cmd-1"), "cmd-1");
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/json.hpp"
#include "support/capability_signer.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace rediru::testing {

// The reply's JSON body (null when it is not JSON), and the code and message of its capability error
// form (empty when it has none).
fdn::json::Value reply_json(const HttpReply& reply);
// A text member of `v`; "<absent>" or "<not text>" when it is neither.
std::string text_member(const fdn::json::Value& v, const char* name);
std::string reply_code(const HttpReply& reply);
std::string reply_message(const HttpReply& reply);

class AgentRuntimeClient {
public:
    // Starts the service with the signer's key and a bearer in LW_ROVOZE_RUNTIME_TOKEN, then `env`
    // applied over those; mounts tmp/repo and takes a worktree lease on it (when the service starts).
    AgentRuntimeClient(const fdn::test::TempDir& tmp, const EnvChanges& env = {});

    bool started() const { return started_; }
    // Starts the service again on what the last one left (its mount and lease stay as recorded), with
    // `env` applied over the first start's environment; false when it does not come up. A service
    // still running is killed first.
    bool restart(const EnvChanges& env = {});
    ServiceProcess& service() const { return *svc_; }
    const std::string& mount_id() const { return mount_id_; }
    const std::string& lease_id() const { return lease_id_; }
    const std::string& lease_root() const { return lease_root_; }

    // Takes another worktree lease on the mount, for the same holder, and signs every later request
    // under it; false when the service refuses it.
    bool take_another_lease();

    // A plan request body for `command_id` on the mount, generation 1, a small workflow and an
    // empty ceiling, its digests right.
    fdn::json::Value plan_body(const std::string& command_id, std::uint64_t generation = 1) const;
    // Re-computes sourceDigest and permissionDigest after a change of the workflow or the ceiling.
    static void sign_digests(fdn::json::Value& body);

    // A signed POST of `body` to /api/rovoze/agent-runtime/<route>, with the idempotency key made
    // for `command_id` under a claim of its own (a fresh claim for every call unless one is given).
    HttpReply post(const std::string& route, const std::string& action, const fdn::json::Value& body,
                   const std::string& command_id, std::optional<std::string> claim_id = std::nullopt);
    HttpReply plan(const fdn::json::Value& body, const std::string& command_id) {
        return post("plan", "rediru.agent_app_plan", body, command_id);
    }
    HttpReply launch(const fdn::json::Value& body, const std::string& command_id) {
        return post("launch", "rediru.agent_app_launch", body, command_id);
    }
    // A signed POST of `body` to /api/rovoze/agent-runtime/instances/<instance_id>/<operation>, under
    // the operation's own action.
    HttpReply instance_command(const std::string& instance_id, const std::string& operation,
                               const fdn::json::Value& body, const std::string& command_id);
    // A signed GET of /api/rovoze/agent-runtime/<route_and_query> for `command_id`.
    HttpReply get(const std::string& route_and_query, const std::string& action, const std::string& command_id);

    // The request members that name a bound plan, taken from its stored record, with the schema of
    // the request kind ("launch", "snapshot", ...) and `command_id`.
    static fdn::json::Value binding_members(const fdn::json::Value& record, const std::string& kind,
                                            const std::string& command_id);
    // A signed snapshot of `instance_id` for the plan of `record`; `query` as binding_members and runId.
    HttpReply snapshot(const std::string& instance_id, const fdn::json::Value& query, const std::string& command_id);
    static fdn::json::Value snapshot_query(const fdn::json::Value& record, const std::string& command_id);
    // A signed receipt query for `command_id` with the members of `query`.
    HttpReply receipt(const std::string& command_id, const fdn::json::Value& query);
    // The receipt query of a runtime command on the plan of `record`, or of the plan command whose
    // request body was `plan_body` (no plan outputs).
    static fdn::json::Value receipt_query(const fdn::json::Value& record, const std::string& operation);
    static fdn::json::Value plan_receipt_query(const fdn::json::Value& plan_body);

    // The signed request `post` sends, before its challenge is fetched.
    static SignedRequest command_request(const std::string& route, const std::string& action,
                                         const fdn::json::Value& body, const std::string& command_id,
                                         const std::string& claim_id, const std::string& lease_id,
                                         std::uint64_t epoch);
    // A plan request body on `mount_id`, as plan_body makes it.
    static fdn::json::Value plan_body_on(const std::string& mount_id, const std::string& command_id,
                                         std::uint64_t generation = 1);

    // A plan bound for `device` (a lineage of its own) and, when asked, launched: its stored record.
    // The facade must answer both with their exact receipts.
    fdn::json::Value bound_plan(const std::string& device, bool launch);
    // The body of `operation` for `command_id` on the plan of `record`, as its own route takes it: the
    // binding members, the run, and for rerun and node-result the record's last observation and the
    // node `target`.
    static fdn::json::Value command_body(const fdn::json::Value& record, const std::string& operation,
                                         const std::string& command_id, const std::string& target = "n1");

    // The authority state file as JSON, and its one plan record (null when there is not one).
    fdn::json::Value state() const;
    fdn::json::Value plan_record(const std::string& plan_key) const;

private:
    const fdn::test::TempDir& tmp_;
    EnvChanges env_;
    std::optional<CapabilitySigner> signer_;
    mutable std::optional<ServiceProcess> svc_;
    bool started_ = false;
    std::string mount_id_;
    std::string lease_id_;
    std::string lease_root_;
    std::uint64_t epoch_ = 0;
    std::string grant_suffix_;
    int claims_ = 0;
};

}  // namespace rediru::testing
