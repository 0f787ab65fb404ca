#include "rovoze_capability/state/capability_receipt.hpp"

namespace rediru::capability {

using fdn::json::Value;

fdn::json::ParseResult<CapabilityReceipt> deserialize_capability_receipt(std::string_view text, fdn::json::Input input) {
    return fdn::json::read_record(text, kCapabilityReceipt, {input, /*member_paths=*/false, /*whole_document=*/true});
}

void serialize_capability_receipt(fdn::json::Writer& w, const CapabilityReceipt& r) {
    auto optional_text = [](const std::optional<std::string>& s) { return s ? Value(*s) : Value(); };
    w.begin_object();
    w.member("schema", r.schema);
    w.member("receiptId", r.receipt_id);
    w.member("idempotencyKey", r.idempotency_key);
    w.member("action", r.action);
    w.member("tenantId", r.tenant_id);
    w.member("accountId", r.account_id);
    w.member("projectId", r.project_id);
    w.member("taskId", r.task_id);
    w.member("workspaceId", r.workspace_id);
    w.member("requestDigest", r.request_digest);
    w.member("resourceDigest", r.resource_digest);
    w.member("claimId", r.claim_id);
    w.member("fencingEpoch", r.fencing_epoch);
    w.member("workspaceLeaseId", r.workspace_lease_id);
    w.member("toolHostId", r.tool_host_id);
    w.member("capabilityGrantId", r.capability_grant_id);
    w.member("status", r.status);
    w.member("authorizedAt", r.authorized_at);
    w.member("finishedAt", optional_text(r.finished_at));
    w.member("responseStatus", r.response_status ? Value(*r.response_status) : Value());
    w.member("responseDigest", optional_text(r.response_digest));
    w.member("responseBody", optional_text(r.response_body));
    w.member("contentType", optional_text(r.content_type));
    w.member("evidenceDigest", optional_text(r.evidence_digest));
    w.end_object();
}

void write_receipts(fdn::json::Writer& w, const ReceiptMap& receipts) {
    w.begin_object();
    for (const auto& [key, receipt] : receipts) {
        w.key(key);
        serialize_capability_receipt(w, receipt);
    }
    w.end_object();
}

}  // namespace rediru::capability
