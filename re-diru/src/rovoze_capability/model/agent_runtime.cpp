#include "rovoze_capability/model/agent_runtime.hpp"

#include "rovoze_capability/model/digests.hpp"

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
