#pragma once
// Answers of the local runtime as its facade gives them, for the fake facade to send: envelopes
// whose graph and receipt digests are computed here, from the published digest rules, so a test can
// check them against known vectors and the service's own computation against them.
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.hpp"

namespace rediru::testing {

// SHA-256 over the label, a zero byte and the value's canonical bytes; 64 lower-case hex digits.
std::string runtime_value_digest(std::string_view label, const fdn::json::Value& value);
std::string runtime_graph_digest_of(const fdn::json::Value& graph_or_null);

// Fills `graphDigest`, receipt.receiptDigest and the envelope's own `receiptDigest` from the
// envelope's members, as an honest runtime does.
fdn::json::Value sealed_envelope(fdn::json::Value envelope);

// One terminal receipt. `binding` holds the plan members the answer states (flowRef, version,
// planDigest, execDigest, bundleSha256, appId, permissionDigest and, but for a plan, the
// workspaceRootDigest); a member left out of it is left out of the envelope.
struct RuntimeAnswer {
    std::string operation;
    std::string command_id;
    bool completed = true;  // false: the exact failed receipt, with an error member
    fdn::json::Value binding = fdn::json::Value::object();
    std::optional<std::string> instance_id;
    std::optional<std::string> run_id;
    std::optional<std::string> status;
    fdn::json::Value graph;  // null: none
    std::optional<std::string> bundle_base64;
};
fdn::json::Value runtime_envelope(const RuntimeAnswer& answer);

struct PlanAnswer {
    bool completed = true;            // false: the exact failed receipt
    std::string bundle = "hello";     // sent as standard padded base64
    std::optional<std::string> bundle_base64;  // sent instead when set
    std::optional<std::string> bundle_sha256;  // stated instead of the digest of `bundle` when set
    fdn::json::Value graph;           // null: none
    std::string status = "planned";
};

// The exact receipt of the plan command in `request_body` (the JSON the facade received).
fdn::json::Value plan_receipt(std::string_view request_body, const PlanAnswer& answer = {});

// The exact receipt of the launch in `request_body`, naming `instance_id` and `run_id` (a
// rejection names none).
fdn::json::Value launch_receipt(std::string_view request_body, std::optional<std::string> instance_id,
                                std::optional<std::string> run_id, std::optional<std::string> status = "running",
                                bool completed = true, const fdn::json::Value& graph = {});

// The answer to a stop, pause, resume, rerun or node-result POSTed to `target` with `request_body`.
struct CommandAnswer {
    bool completed = true;
    std::string run_id;  // empty: the request's runId
    std::optional<std::string> status = "running";
    fdn::json::Value graph;
    // A node result's detail (all 13 members); its digest is computed here.
    std::optional<fdn::json::Value> node_detail;
};
fdn::json::Value command_receipt(std::string_view target, std::string_view request_body, const CommandAnswer& answer);
// The digest a node detail is stated with.
std::string node_detail_digest_of(const fdn::json::Value& detail);

// The exact snapshot receipt for the GET `target` the facade received (its query names the plan and
// the command; `instance_id` as the path named it, decoded).
fdn::json::Value snapshot_receipt(std::string_view target, const std::string& instance_id, const std::string& run_id,
                                  std::optional<std::string> status, const fdn::json::Value& graph = {},
                                  bool completed = true);

}  // namespace rediru::testing
