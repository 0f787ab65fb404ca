/*
 * Turns the identifying texts of requests, resources, leases, plans and commands into fixed-size
 * keys, with a separate label for each kind so that equal parts of two kinds do not share a
 * digest. Text parts go through capability_digest, and JSON values go through json_value_digest,
 * which hashes their canonical form. Label, part order and number formatting all feed the hash, so
 * a change to one of them makes keys computed earlier stop matching.
 */
#include "rovoze_capability/model/digests.hpp"

#include <cstdio>

#include "foundation/json_digest.hpp"

namespace rediru::capability {

std::string capability_digest(std::string_view label, std::initializer_list<std::string_view> parts) {
    return fdn::domain_digest(label, parts);
}

std::string json_value_digest(std::string_view label, const fdn::json::Value& value) {
    return fdn::canonical_digest(label, value);
}

std::string request_digest(std::string_view method, std::string_view path, std::string_view body) {
    // An empty path takes part as "/", so a request for "" and one for "/" share a digest when
    // method and body agree.
    return capability_digest(kRequestDigestLabel, {method, path.empty() ? std::string_view("/") : path, body});
}

std::string resource_digest(std::string_view tenant_id, std::string_view project_id, std::string_view task_id,
                            std::string_view workspace_id, std::string_view action, std::string_view resource_ref) {
    return capability_digest(kResourceDigestLabel,
                             {tenant_id, project_id, task_id, workspace_id, action, resource_ref});
}

std::string stable_lease_key(std::string_view tenant_id, std::string_view project_id, std::string_view task_id,
                             std::string_view workspace_id, std::string_view workspace_lease_id) {
    return capability_digest(kStableLeaseLabel, {tenant_id, project_id, task_id, workspace_id, workspace_lease_id});
}

std::string response_digest(unsigned status, std::string_view body) {
    char digits[8];
    // The remainder keeps the text at three digits, which fits the buffer: 7 becomes "007" and
    // 1200 becomes "200". As a part, the array is read up to its terminator, so three bytes are
    // hashed, not eight.
    std::snprintf(digits, sizeof digits, "%03u", status % 1000);
    return capability_digest(kResponseDigestLabel, {digits, body});
}

std::string command_idempotency_digest(std::string_view tenant_id, std::string_view task_id,
                                       std::string_view command_id, std::string_view claim_id,
                                       std::uint64_t fencing_epoch) {
    // The parts list holds only views, so this string owns the decimal text until the digest is
    // computed.
    const std::string epoch = std::to_string(fencing_epoch);
    return capability_digest(kCommandIdempotencyLabel, {tenant_id, task_id, command_id, claim_id, epoch});
}

std::string lineage_key(std::string_view tenant_id, std::string_view project_id, std::string_view task_id,
                        std::string_view workspace_id, std::string_view device_id, std::string_view worker_node_id) {
    return capability_digest(kLineageKeyLabel,
                             {tenant_id, project_id, task_id, workspace_id, device_id, worker_node_id});
}

std::string plan_key(std::string_view lineage, std::string_view flow_ref, std::string_view version,
                     std::uint64_t runtime_generation) {
    const std::string generation = std::to_string(runtime_generation);
    return capability_digest(kPlanKeyLabel, {lineage, flow_ref, version, generation});
}

std::string terminal_command_key(std::string_view operation, std::string_view command_id) {
    return capability_digest(kTerminalCommandLabel, {operation, command_id});
}

std::string runtime_graph_digest(const fdn::json::Value* graph) {
    // A null pointer and a graph that is itself JSON null give the same digest. A present graph is
    // copied here, because the other arm of the conditional is a temporary value.
    return json_value_digest(kGraphDigestLabel, graph ? *graph : fdn::json::Value());
}

}  // namespace rediru::capability
