#pragma once
// The records of an agent-runtime answer: the envelope with its authority, receipt and node detail.
// The facade sends them; the authority keeps one envelope per command tombstone in its state file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "foundation/json_record.hpp"
#include "rovoze_capability/model/runtime_binding_members.hpp"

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

// The query records of the two agent-runtime GET routes. Their members are matched by exact name;
// the query-string readers use their tables and report the refusal unchanged.
struct RuntimeSnapshotQuery {
    std::string schema;
    std::string command_id;
    RuntimeLineageBinding lineage;
    RuntimePlanOutputs outputs;
    std::string run_id;
    std::string permission_digest;
    friend bool operator==(const RuntimeSnapshotQuery&, const RuntimeSnapshotQuery&) = default;
};

struct RuntimeReceiptQuery {
    std::string schema;
    std::string operation;
    RuntimeLineageBinding lineage;
    // Each member empty when not given: a member left out and one given empty read the same.
    RuntimePlanOutputs outputs;
    std::string permission_digest;
    friend bool operator==(const RuntimeReceiptQuery&, const RuntimeReceiptQuery&) = default;
};

// Record tables. Every agent-runtime answer record is read strictly, the copy a tombstone keeps
// included. Wire and stored readers share them; the input kind decides whether strings must be
// checked as UTF-8.
namespace json_tables {
using fdn::json::member;
using fdn::json::record;
using fdn::json::Strict;

inline constexpr auto kAgentRuntimeAuthority =
    record<AgentRuntimeAuthority>("AgentRuntimeAuthority", Strict, member<&AgentRuntimeAuthority::id>("id"),
                                  member<&AgentRuntimeAuthority::verified>("verified"));

inline constexpr auto kAgentRuntimeReceipt = record<AgentRuntimeReceipt>(
    "AgentRuntimeReceipt", Strict, member<&AgentRuntimeReceipt::schema>("schema"),
    member<&AgentRuntimeReceipt::command_id>("commandId"), member<&AgentRuntimeReceipt::status>("status"),
    member<&AgentRuntimeReceipt::receipt_digest>("receiptDigest"),
    member<&AgentRuntimeReceipt::observed_at>("observedAt"));

inline constexpr auto kRuntimeNodeValueSummary = record<RuntimeNodeValueSummary>(
    "RuntimeNodeValueSummary", Strict, member<&RuntimeNodeValueSummary::available>("available"),
    member<&RuntimeNodeValueSummary::field_count>("fieldCount"));

inline constexpr auto kRuntimeNodeArtifactSummary = record<RuntimeNodeArtifactSummary>(
    "RuntimeNodeArtifactSummary", Strict, member<&RuntimeNodeArtifactSummary::count>("count"));

inline constexpr auto kRuntimeNodeReviewSummary = record<RuntimeNodeReviewSummary>(
    "RuntimeNodeReviewSummary", Strict, member<&RuntimeNodeReviewSummary::present>("present"),
    member<&RuntimeNodeReviewSummary::status>("status"));

inline constexpr auto kRuntimeNodeErrorSummary = record<RuntimeNodeErrorSummary>(
    "RuntimeNodeErrorSummary", Strict, member<&RuntimeNodeErrorSummary::present>("present"),
    member<&RuntimeNodeErrorSummary::code>("code"));

inline constexpr auto kRuntimeNodeDetail = record<RuntimeNodeDetail>(
    "RuntimeNodeDetail", Strict, member<&RuntimeNodeDetail::schema_version>("schemaVersion"),
    member<&RuntimeNodeDetail::run_id>("runId"), member<&RuntimeNodeDetail::node_id>("nodeId"),
    member<&RuntimeNodeDetail::title>("title"), member<&RuntimeNodeDetail::type>("type"),
    member<&RuntimeNodeDetail::status>("status"), member<&RuntimeNodeDetail::duration_ms>("durationMs").json_number(),
    member<&RuntimeNodeDetail::live>("live"), member<&RuntimeNodeDetail::inputs>("inputs", kRuntimeNodeValueSummary),
    member<&RuntimeNodeDetail::outputs>("outputs", kRuntimeNodeValueSummary),
    member<&RuntimeNodeDetail::artifacts>("artifacts", kRuntimeNodeArtifactSummary),
    member<&RuntimeNodeDetail::review>("review", kRuntimeNodeReviewSummary),
    member<&RuntimeNodeDetail::error>("error", kRuntimeNodeErrorSummary));

// The six members that may be missing at the end of the array form are defaulted; `instanceId`,
// `runId`, `status` and `runtimeGraph` need their element (null allowed) and are written as null.
inline constexpr auto kAgentRuntimeEnvelope = record<AgentRuntimeEnvelope>(
    "AgentRuntimeEnvelope", Strict, member<&AgentRuntimeEnvelope::ok>("ok"),
    member<&AgentRuntimeEnvelope::replayed>("replayed"), member<&AgentRuntimeEnvelope::operation>("operation"),
    member<&AgentRuntimeEnvelope::authority>("authority", kAgentRuntimeAuthority),
    member<&AgentRuntimeEnvelope::flow_ref>("flowRef"), member<&AgentRuntimeEnvelope::version>("version"),
    member<&AgentRuntimeEnvelope::plan_digest>("planDigest"), member<&AgentRuntimeEnvelope::exec_digest>("execDigest"),
    member<&AgentRuntimeEnvelope::bundle_sha256>("bundleSha256"), member<&AgentRuntimeEnvelope::app_id>("appId"),
    member<&AgentRuntimeEnvelope::instance_id>("instanceId"), member<&AgentRuntimeEnvelope::run_id>("runId"),
    member<&AgentRuntimeEnvelope::status>("status"), member<&AgentRuntimeEnvelope::runtime_graph>("runtimeGraph"),
    member<&AgentRuntimeEnvelope::graph_digest>("graphDigest"),
    member<&AgentRuntimeEnvelope::human_decisions>("humanDecisions").defaulted().omit_when_absent(),
    member<&AgentRuntimeEnvelope::node_detail>("nodeDetail", kRuntimeNodeDetail).defaulted().omit_when_absent(),
    member<&AgentRuntimeEnvelope::detail_digest>("detailDigest").defaulted().omit_when_absent(),
    member<&AgentRuntimeEnvelope::receipt>("receipt", kAgentRuntimeReceipt),
    member<&AgentRuntimeEnvelope::command_id>("commandId"),
    member<&AgentRuntimeEnvelope::receipt_digest>("receiptDigest"),
    member<&AgentRuntimeEnvelope::observed_at>("observedAt"),
    member<&AgentRuntimeEnvelope::bundle_base64>("bundleBase64").defaulted().omit_when_absent(),
    member<&AgentRuntimeEnvelope::workspace_root_digest>("workspaceRootDigest").defaulted().omit_when_absent(),
    member<&AgentRuntimeEnvelope::permission_digest>("permissionDigest"),
    member<&AgentRuntimeEnvelope::error>("error").defaulted().omit_when_absent());

inline constexpr auto kRuntimeSnapshotQuery = [] {
    using R = RuntimeSnapshotQuery;
    return record<R>("RuntimeSnapshotQuery", Strict, member<&R::schema>("schema"), member<&R::command_id>("commandId"),
                     fdn::json::inline_part<&R::lineage>(kRuntimeLineageBinding),
                     fdn::json::inline_part<&R::outputs>(kRuntimePlanOutputs),
                     member<&R::run_id>("runId"), member<&R::permission_digest>("permissionDigest"));
}();

inline constexpr auto kRuntimeReceiptQuery = [] {
    using R = RuntimeReceiptQuery;
    return record<R>("RuntimeReceiptQuery", Strict, member<&R::schema>("schema"), member<&R::operation>("operation"),
                     fdn::json::inline_part<&R::lineage>(kRuntimeLineageBinding),
                     fdn::json::inline_part<&R::outputs>(kDefaultedRuntimePlanOutputs),
                     member<&R::permission_digest>("permissionDigest"));
}();
}  // namespace json_tables

constexpr const auto& json_table(std::type_identity<AgentRuntimeAuthority>) { return json_tables::kAgentRuntimeAuthority; }
constexpr const auto& json_table(std::type_identity<AgentRuntimeReceipt>) { return json_tables::kAgentRuntimeReceipt; }
constexpr const auto& json_table(std::type_identity<RuntimeNodeValueSummary>) {
    return json_tables::kRuntimeNodeValueSummary;
}
constexpr const auto& json_table(std::type_identity<RuntimeNodeArtifactSummary>) {
    return json_tables::kRuntimeNodeArtifactSummary;
}
constexpr const auto& json_table(std::type_identity<RuntimeNodeReviewSummary>) {
    return json_tables::kRuntimeNodeReviewSummary;
}
constexpr const auto& json_table(std::type_identity<RuntimeNodeErrorSummary>) {
    return json_tables::kRuntimeNodeErrorSummary;
}
constexpr const auto& json_table(std::type_identity<RuntimeNodeDetail>) { return json_tables::kRuntimeNodeDetail; }
constexpr const auto& json_table(std::type_identity<AgentRuntimeEnvelope>) { return json_tables::kAgentRuntimeEnvelope; }
constexpr const auto& json_table(std::type_identity<RuntimeSnapshotQuery>) { return json_tables::kRuntimeSnapshotQuery; }
constexpr const auto& json_table(std::type_identity<RuntimeReceiptQuery>) { return json_tables::kRuntimeReceiptQuery; }

// One envelope or node detail from a whole document. The state file is text already known to be
// UTF-8; a facade reply is read as bytes, whose strings are checked.
inline fdn::json::ParseResult<AgentRuntimeEnvelope> decode_stored_runtime_envelope(
    std::string_view text, fdn::json::Input input = fdn::json::Input::Text) {
    return fdn::json::decode<AgentRuntimeEnvelope>(text, fdn::json::stored_document(input));
}

// The body of a facade reply, whatever its status: the same table as the stored envelope, read
// from bytes (strings must be UTF-8) with nothing but white space after the envelope.
inline fdn::json::ParseResult<AgentRuntimeEnvelope> decode_agent_runtime_envelope(std::string_view body) {
    return fdn::json::decode<AgentRuntimeEnvelope>(body, fdn::json::stored_document(fdn::json::Input::Bytes));
}

inline fdn::json::ParseResult<RuntimeNodeDetail> decode_stored_node_detail(
    std::string_view text, fdn::json::Input input = fdn::json::Input::Text) {
    return fdn::json::decode<RuntimeNodeDetail>(text, fdn::json::stored_document(input));
}

// Member name to its position in declared order, or "unknown field `<name>`, expected ..." listing
// the record's names.
fdn::Result<std::size_t> snapshot_query_field(std::string_view name);
fdn::Result<std::size_t> receipt_query_field(std::string_view name);
fdn::Result<std::size_t> agent_runtime_receipt_field(std::string_view name);

// Every member written; an absent duration, review status or error code is null (the value form's
// members end up in byte order of their names, as every value's do).
inline fdn::json::Value encode_run_node(const RuntimeNodeDetail& detail) { return fdn::json::encode(detail); }
// Digest "lw-agent.rovoze-runtime.node-detail.v1" over the canonical bytes of encode_run_node.
std::string node_detail_digest(const RuntimeNodeDetail& detail);

// The envelope as a command tombstone keeps it: `instanceId`, `runId`, `status` and `runtimeGraph`
// always written (null when none); the six other optional members left out when none.
inline void serialize_stored_runtime_envelope(fdn::json::Writer& w, const AgentRuntimeEnvelope& envelope) {
    fdn::json::serialize(w, envelope);
}

}  // namespace rediru::capability
