#include "agent_runtime/runtime_codecs/runtime_queries.hpp"

#include <bitset>
#include <cstdint>
#include <expected>
#include <string_view>

namespace rediru::capability {

namespace {

// The members' values as JSON, pair by pair, then the record's own reading of them (which finds
// the first required member missing and takes the defaults). A member whose empty value is a
// number is read as an unsigned integer; every other member takes the decoded text.
template <class T, std::size_t N>
fdn::Result<T> read_query_record(std::string_view raw_query, const fdn::json::Record<T, N>& table) {
    const T empty{};
    fdn::json::Object given;
    std::bitset<N> seen;
    for (auto& [name, value] : fdn::http::form_pairs(raw_query)) {
        auto position = fdn::json::member_position(table, name);
        if (!position) return fdn::fail(fdn::http::query_error(position.error().message));
        if (seen[*position]) return fdn::fail(fdn::http::query_error("duplicate field `" + name + "`"));
        seen[*position] = true;
        const fdn::json::MemberSpec& member = table.members[*position];
        if (member.kind->to_value(member, member.field_in(&empty)).is_number()) {
            auto number = fdn::http::query_u64(value);
            if (!number) return fdn::fail(fdn::http::query_error(number.error()));
            given.insert_or_assign(std::move(name), fdn::json::Value(*number));
        } else {
            given.insert_or_assign(std::move(name), fdn::json::Value(std::move(value)));
        }
    }
    auto record = fdn::json::record_from_members(given, table);
    if (!record) return fdn::fail(fdn::http::query_error(record.error().message));
    return std::move(*record);
}

}  // namespace

fdn::Result<RuntimeSnapshotQuery> extract_runtime_snapshot_query(const fdn::http::Request& req) {
    return read_query_record(req.query, json_tables::kRuntimeSnapshotQuery);
}

fdn::Result<RuntimeReceiptQuery> extract_runtime_receipt_query(const fdn::http::Request& req) {
    return read_query_record(req.query, json_tables::kRuntimeReceiptQuery);
}

}  // namespace rediru::capability
