/*
 * Looks up member names in the runtime record tables and derives the digest of a node detail from
 * its JSON form.
 */
#include "rovoze_capability/model/agent_runtime.hpp"

#include "rovoze_capability/model/digests.hpp"

namespace rediru::capability {

namespace {

// A failed lookup keeps only the error's text, so callers get a plain error with no status or code
// set here.
template <class T, std::size_t N>
fdn::Result<std::size_t> field_of(const fdn::json::Record<T, N>& table, std::string_view name) {
    auto i = fdn::json::member_position(table, name);
    if (!i) return fdn::fail(i.error().text());
    return *i;
}

}  // namespace

fdn::Result<std::size_t> snapshot_query_field(std::string_view name) {
    return field_of(json_tables::kRuntimeSnapshotQuery, name);
}
fdn::Result<std::size_t> receipt_query_field(std::string_view name) {
    return field_of(json_tables::kRuntimeReceiptQuery, name);
}
fdn::Result<std::size_t> agent_runtime_receipt_field(std::string_view name) {
    return field_of(json_tables::kAgentRuntimeReceipt, name);
}

// Absent optional members enter the digest as null, so changing how encode_run_node writes them
// changes the digest.
std::string node_detail_digest(const RuntimeNodeDetail& detail) {
    return json_value_digest(kNodeDetailDigestLabel, encode_run_node(detail));
}

}  // namespace rediru::capability
