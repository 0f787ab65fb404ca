#include "rovoze_capability/model/agent_runtime.hpp"

#include <array>

#include "rovoze_capability/model/digests.hpp"
#include "rovoze_capability/model/value_reading.hpp"

namespace rediru::capability {

using fdn::json::Value;
using fdn::json::Writer;

fdn::json::ParseResult<AgentRuntimeEnvelope> decode_stored_runtime_envelope(std::string_view text,
                                                                            fdn::json::Input input) {
    // Documents the service keeps itself carry no member paths in their error texts.
    return fdn::json::read_record(text, json_tables::kAgentRuntimeEnvelope,
                                  {input, /*member_paths=*/false, /*whole_document=*/true});
}

fdn::json::ParseResult<RuntimeNodeDetail> decode_stored_node_detail(std::string_view text, fdn::json::Input input) {
    // Documents the service keeps itself carry no member paths in their error texts.
    return fdn::json::read_record(text, json_tables::kRuntimeNodeDetail,
                                  {input, /*member_paths=*/false, /*whole_document=*/true});
}

namespace {

constexpr std::array<std::string_view, 15> kSnapshotQueryNames{
    "schema",  "commandId", "deviceId",        "workerNodeId", "workspaceMountId", "runtimeGeneration",
    "flowRef", "version",   "sourceDigest",    "planDigest",   "execDigest",       "bundleSha256",
    "appId",   "runId",     "permissionDigest"};
constexpr std::array<std::string_view, 14> kReceiptQueryNames{
    "schema",  "operation",       "deviceId",     "workerNodeId", "workspaceMountId", "runtimeGeneration",
    "flowRef", "version",         "sourceDigest", "planDigest",   "execDigest",       "bundleSha256",
    "appId",   "permissionDigest"};
constexpr std::array<std::string_view, 5> kAgentRuntimeReceiptNames{"schema", "commandId", "status", "receiptDigest",
                                                                    "observedAt"};

fdn::Result<std::size_t> field_of(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return fdn::fail(detail::unknown_field(name, names));
}

}  // namespace

fdn::Result<std::size_t> snapshot_query_field(std::string_view name) { return field_of(kSnapshotQueryNames, name); }
fdn::Result<std::size_t> receipt_query_field(std::string_view name) { return field_of(kReceiptQueryNames, name); }
fdn::Result<std::size_t> agent_runtime_receipt_field(std::string_view name) {
    return field_of(kAgentRuntimeReceiptNames, name);
}

Value encode_runtime_authority(const AgentRuntimeAuthority& a) {
    return fdn::json::record_to_value(json_tables::kAgentRuntimeAuthority, a);
}

Value encode_command_receipt(const AgentRuntimeReceipt& r) {
    return fdn::json::record_to_value(json_tables::kAgentRuntimeReceipt, r);
}

Value encode_run_node(const RuntimeNodeDetail& d) {
    return fdn::json::record_to_value(json_tables::kRuntimeNodeDetail, d);
}

std::string node_detail_digest(const RuntimeNodeDetail& detail) {
    return json_value_digest(kNodeDetailDigestLabel, encode_run_node(detail));
}

void serialize_node_review_summary(Writer& w, const RuntimeNodeReviewSummary& r) {
    w.key("review");
    fdn::json::write_record(w, json_tables::kRuntimeNodeReviewSummary, r);
}

void serialize_node_error_summary(Writer& w, const RuntimeNodeErrorSummary& e) {
    w.key("error");
    fdn::json::write_record(w, json_tables::kRuntimeNodeErrorSummary, e);
}

void serialize_stored_node_detail(Writer& w, const RuntimeNodeDetail& d) {
    fdn::json::write_record(w, json_tables::kRuntimeNodeDetail, d);
}

void serialize_stored_runtime_envelope(Writer& w, const AgentRuntimeEnvelope& e) {
    fdn::json::write_record(w, json_tables::kAgentRuntimeEnvelope, e);
}

}  // namespace rediru::capability
