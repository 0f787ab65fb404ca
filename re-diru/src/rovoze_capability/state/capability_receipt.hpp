/*
 * Pairs an in-memory receipt with one member table that drives both decoding and serializing, so
 * the two directions agree on names and order. A receipt closes by filling its optional members,
 * and a pending one round-trips with them empty. Nothing here ties `status` to those optionals;
 * code that changes one has to keep the other in step.
 */
#pragma once
// The durable record of one request that passed the capability gate, kept under `receipts` by
// idempotency key: pending while the handler runs, then closed with its outcome and reply.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>

#include "foundation/json.hpp"
#include "foundation/json_record.hpp"
#include "rovoze_capability/model/signed_scope.hpp"

namespace rediru::capability {

inline constexpr std::string_view kCapabilityReceiptSchema = "re-diru.capability-receipt.v1";

// A new field needs an entry in the table below as well: equality compares it at once, but without
// an entry it is neither written nor read back, so a reloaded receipt could differ from the stored
// one.
struct CapabilityReceipt {
    std::string schema;
    std::string receipt_id;
    std::string idempotency_key;
    std::string action;
    SignedScope scope;
    std::uint64_t fencing_epoch = 0;
    std::string workspace_lease_id;
    std::string tool_host_id;
    std::string capability_grant_id;
    std::string status;
    std::string authorized_at;
    std::optional<std::string> finished_at;
    std::optional<std::uint16_t> response_status;
    std::optional<std::string> response_digest;
    std::optional<std::string> response_body;
    std::optional<std::string> content_type;
    std::optional<std::string> evidence_digest;
    friend bool operator==(const CapabilityReceipt&, const CapabilityReceipt&) = default;
};

inline constexpr auto kCapabilityReceipt = [] {
    using fdn::json::member;
    using R = CapabilityReceipt;
    // Entry order is the written order, with the scope's members flattened between `action` and
    // `fencingEpoch` rather than nested. An object without `finishedAt` still reads, leaving it
    // empty, while one without `status` fails.
    return fdn::json::record<R>(
        "CapabilityReceipt", fdn::json::Lenient, member<&R::schema>("schema"), member<&R::receipt_id>("receiptId"),
        member<&R::idempotency_key>("idempotencyKey"), member<&R::action>("action"),
        fdn::json::inline_part<&R::scope>(kSignedScope), member<&R::fencing_epoch>("fencingEpoch"),
        member<&R::workspace_lease_id>("workspaceLeaseId"), member<&R::tool_host_id>("toolHostId"),
        member<&R::capability_grant_id>("capabilityGrantId"), member<&R::status>("status"),
        member<&R::authorized_at>("authorizedAt"), member<&R::finished_at>("finishedAt").defaulted(),
        member<&R::response_status>("responseStatus").defaulted(),
        member<&R::response_digest>("responseDigest").defaulted(),
        member<&R::response_body>("responseBody").defaulted(), member<&R::content_type>("contentType").defaulted(),
        member<&R::evidence_digest>("evidenceDigest").defaulted());
}();

constexpr const auto& json_table(std::type_identity<CapabilityReceipt>) { return kCapabilityReceipt; }

inline fdn::json::ParseResult<CapabilityReceipt> deserialize_capability_receipt(
    std::string_view text, fdn::json::Input input = fdn::json::Input::Text) {
    // Success means the members fit the table; `schema` is read as plain text and not compared
    // with the constant here.
    return fdn::json::decode<CapabilityReceipt>(text, fdn::json::stored_document(input));
}

using ReceiptMap = std::map<std::string, CapabilityReceipt>;

// All 24 members; absent optional members written as null.
inline void serialize_capability_receipt(fdn::json::Writer& w, const CapabilityReceipt& receipt) {
    fdn::json::serialize(w, receipt);
}

}  // namespace rediru::capability
