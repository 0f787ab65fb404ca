#pragma once
// The durable record of one request that passed the capability gate, kept under `receipts` by
// idempotency key: pending while the handler runs, then closed with its outcome and reply.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.hpp"

namespace rediru::capability {

inline constexpr std::string_view kCapabilityReceiptSchema = "re-diru.capability-receipt.v1";

struct CapabilityReceipt {
    std::string schema;
    std::string receipt_id;
    std::string idempotency_key;
    std::string action;
    std::string tenant_id;
    std::string account_id;  // empty when stored without one
    std::string project_id;
    std::string task_id;
    std::string workspace_id;
    std::string request_digest;
    std::string resource_digest;
    std::string claim_id;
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

using ReceiptMap = std::map<std::string, CapabilityReceipt, std::less<>>;

// All 24 members; absent optional members written as null.
void serialize_capability_receipt(fdn::json::Writer& w, const CapabilityReceipt& receipt);
void write_receipts(fdn::json::Writer& w, const ReceiptMap& receipts);

}  // namespace rediru::capability
