#pragma once
// The records of an agent-runtime answer: the envelope with its authority, receipt and node detail.
// The facade sends them; the authority keeps one envelope per command tombstone in its state file.
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/json.hpp"

namespace rediru::capability {

struct AgentRuntimeAuthority {
    std::string id;
    bool verified = false;
    friend bool operator==(const AgentRuntimeAuthority&, const AgentRuntimeAuthority&) = default;
};

struct AgentRuntimeReceipt {
    std::string schema;
    std::string command_id;
    std::string status;
    std::string receipt_digest;
    std::string observed_at;
    friend bool operator==(const AgentRuntimeReceipt&, const AgentRuntimeReceipt&) = default;
};

struct RuntimeNodeValueSummary {
    bool available = false;
    std::uint64_t field_count = 0;
    friend bool operator==(const RuntimeNodeValueSummary&, const RuntimeNodeValueSummary&) = default;
};

struct RuntimeNodeArtifactSummary {
    std::uint64_t count = 0;
    friend bool operator==(const RuntimeNodeArtifactSummary&, const RuntimeNodeArtifactSummary&) = default;
};

struct RuntimeNodeReviewSummary {
    bool present = false;
    std::optional<std::string> status;
    friend bool operator==(const RuntimeNodeReviewSummary&, const RuntimeNodeReviewSummary&) = default;
};

struct RuntimeNodeErrorSummary {
    bool present = false;
    std::optional<std::string> code;
    friend bool operator==(const RuntimeNodeErrorSummary&, const RuntimeNodeErrorSummary&) = default;
};

struct RuntimeNodeDetail {
    std::string schema_version;
    std::string run_id;
    std::string node_id;
    std::string title;
    std::string type;
    std::string status;
    // Kept in the number form it was read in (1500 and 1500.0 stay different).
    std::optional<fdn::json::Value> duration_ms;
    bool live = false;
    RuntimeNodeValueSummary inputs;
    RuntimeNodeValueSummary outputs;
    RuntimeNodeArtifactSummary artifacts;
    RuntimeNodeReviewSummary review;
    RuntimeNodeErrorSummary error;
    friend bool operator==(const RuntimeNodeDetail&, const RuntimeNodeDetail&) = default;
};

struct AgentRuntimeEnvelope {
    bool ok = false;
    bool replayed = false;
    std::string operation;
    AgentRuntimeAuthority authority;
    std::string flow_ref;
    std::string version;
    std::string plan_digest;
    std::string exec_digest;
    std::string bundle_sha256;
    std::string app_id;
    std::optional<std::string> instance_id;
    std::optional<std::string> run_id;
    std::optional<std::string> status;
    std::optional<fdn::json::Value> runtime_graph;
    std::string graph_digest;
    std::optional<fdn::json::Value> human_decisions;
    std::optional<RuntimeNodeDetail> node_detail;
    std::optional<std::string> detail_digest;
    AgentRuntimeReceipt receipt;
    std::string command_id;
    std::string receipt_digest;
    std::string observed_at;
    std::optional<std::string> bundle_base64;
    std::optional<std::string> workspace_root_digest;
    std::string permission_digest;
    std::optional<fdn::json::Value> error;
    friend bool operator==(const AgentRuntimeEnvelope&, const AgentRuntimeEnvelope&) = default;
};

// JSON value forms (members end up in byte order of their names, as every value does).
fdn::json::Value encode_runtime_authority(const AgentRuntimeAuthority& authority);
fdn::json::Value encode_command_receipt(const AgentRuntimeReceipt& receipt);
// Every member written; an absent duration, review status or error code is null.
fdn::json::Value encode_run_node(const RuntimeNodeDetail& detail);
// Digest "lw-agent.rovoze-runtime.node-detail.v1" over the canonical bytes of encode_run_node.
std::string node_detail_digest(const RuntimeNodeDetail& detail);

// Written straight into the state file, members in declared order.
void serialize_node_review_summary(fdn::json::Writer& w, const RuntimeNodeReviewSummary& review);
void serialize_node_error_summary(fdn::json::Writer& w, const RuntimeNodeErrorSummary& error);
void serialize_stored_node_detail(fdn::json::Writer& w, const RuntimeNodeDetail& detail);
// The envelope as a command tombstone keeps it: `instanceId`, `runId`, `status` and `runtimeGraph`
// always written (null when none); the six other optional members left out when none.
void serialize_stored_runtime_envelope(fdn::json::Writer& w, const AgentRuntimeEnvelope& envelope);

}  // namespace rediru::capability
