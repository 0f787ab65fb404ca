/*
 * Finishes capability receipts and answers repeated requests from them. close_terminal_receipt
 * stores the outcome, the response digest and, for a body within the bound, a UTF-8 copy of it,
 * then seals the receipt with evidence_digest. set_receipt_headers attaches the receipt to a
 * response as not replayed, while replay_terminal_response rebuilds the stored response and marks
 * it as a replay. Both describe the receipt through the same evidence header.
 */
#include "rovoze_capability/gate/receipts.hpp"

#include <algorithm>

#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "rovoze_capability/gate/gate_checks.hpp"
#include "rovoze_capability/model/digests.hpp"

namespace rediru::capability {

namespace {

using fdn::json::Value;

// Absent text becomes an explicit null, so the key is still present and absent differs from empty
// in the digest and the header.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// Looser than the rule in require_header: bytes from 0x80 up are accepted, while CR, LF and other
// control bytes except TAB are refused.
bool header_value_ok(std::string_view value) {
    return std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); });
}

// Length of the valid UTF-8 sequence at the start of `s`, 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
    // Reads the first byte unchecked, so s must not be empty; the loop in replay_body_copy sees to
    // that.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    std::size_t n;
    // These limits apply to the second byte only; later bytes may be anything in 0x80..0xBF. After
    // E0 or F0 a lower second byte would be an overlong form, after ED a higher one would be a
    // surrogate, and after F4 a higher one would pass U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (i >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    }
    return n;
}

// The maximal valid prefix of an invalid sequence is replaced as one U+FFFD.
std::size_t invalid_run(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    // Starting at 1 guarantees progress: even a byte that can begin no sequence is consumed, so
    // the caller's loop ends.
    std::size_t n = 1;
    unsigned char lo = 0x80, hi = 0xBF;
    std::size_t want = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) want = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) { want = 3; if (b0 == 0xE0) lo = 0xA0; if (b0 == 0xED) hi = 0x9F; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { want = 4; if (b0 == 0xF0) lo = 0x90; if (b0 == 0xF4) hi = 0x8F; }
    // For E2 82 41, want is 3; 82 is accepted, 41 is not, and the result is 2. The output is then
    // one U+FFFD followed by "A". The byte ranges must stay the same as in utf8_sequence.
    while (n < want && n < s.size()) {
        const auto b = static_cast<unsigned char>(s[n]);
        if (b < (n == 1 ? lo : 0x80) || b > (n == 1 ? hi : 0xBF)) break;
        ++n;
    }
    return n;
}

}  // namespace

std::string replay_body_copy(std::string_view body) {
    std::string out;
    // Only a starting size: a single bad byte turns into three, so the copy can outgrow the body.
    out.reserve(body.size());
    while (!body.empty()) {
        if (auto n = utf8_sequence(body)) {
            out.append(body.substr(0, n));
            body.remove_prefix(n);
        } else {
            out.append("\xEF\xBF\xBD");
            body.remove_prefix(invalid_run(body));
        }
    }
    return out;
}

// Status, finish time and response digest must be set before this is called. The body is not
// hashed here directly; it is covered through its digest.
std::string evidence_digest(const CapabilityReceipt& r) {
    Value v = Value::object();
    v.set("schema", kCapabilityReceiptSchema);
    v.set("receiptId", r.receipt_id);
    v.set("requestDigest", r.scope.request_digest);
    v.set("resourceDigest", r.scope.resource_digest);
    v.set("claimId", r.scope.claim_id);
    v.set("fencingEpoch", r.fencing_epoch);
    v.set("capabilityGrantId", r.capability_grant_id);
    v.set("status", r.status);
    v.set("finishedAt", optional_text(r.finished_at));
    v.set("responseDigest", optional_text(r.response_digest));
    return capability_digest(kEvidenceDigestLabel, {fdn::json::canonical_bytes(v)});
}

// The replay flag is a parameter because it describes this answer and not the receipt. Base64url
// keeps the JSON within characters that a header value can carry.
std::string capability_evidence_header(const CapabilityReceipt& r, bool replay) {
    Value v = Value::object();
    v.set("action", r.action);
    v.set("authorizedAt", r.authorized_at);
    v.set("capabilityGrantId", r.capability_grant_id);
    v.set("claimId", r.scope.claim_id);
    v.set("evidenceDigest", optional_text(r.evidence_digest));
    v.set("fencingEpoch", r.fencing_epoch);
    v.set("finishedAt", optional_text(r.finished_at));
    v.set("projectId", r.scope.project_id);
    v.set("receiptId", r.receipt_id);
    v.set("replay", replay);
    v.set("requestDigest", r.scope.request_digest);
    v.set("resourceDigest", r.scope.resource_digest);
    v.set("responseDigest", optional_text(r.response_digest));
    v.set("schema", kCapabilityReceiptSchema);
    v.set("status", r.status);
    v.set("taskId", r.scope.task_id);
    v.set("tenantId", r.scope.tenant_id);
    v.set("toolHostId", r.tool_host_id);
    v.set("workspaceId", r.scope.workspace_id);
    v.set("workspaceLeaseId", r.workspace_lease_id);
    return fdn::base64url_encode(fdn::json::to_compact(v), false);
}

void set_receipt_headers(fdn::http::Headers& headers, const CapabilityReceipt& receipt) {
    headers.set("x-lw-capability-receipt-id", receipt.receipt_id);
    headers.set("x-lw-capability-evidence", capability_evidence_header(receipt, false));
}

fdn::Result<fdn::http::Response> replay_terminal_response(const CapabilityReceipt& receipt) {
    // Without a stored copy the repeat is answered with 409; the response is not rebuilt from the
    // digest.
    if (!receipt.response_body)
        return fdn::fail("the terminal receipt exists but its response body exceeded the durable replay bound", 409,
                         "CAPABILITY_REPLAY_BODY_UNAVAILABLE");
    const unsigned status = receipt.response_status.value_or(500);
    fdn::http::Response out;
    out.status = static_cast<int>(status);
    out.headers.set("x-lw-capability-replay", "true");
    out.headers.set("x-lw-capability-receipt-id", receipt.receipt_id);
    out.headers.set("x-lw-capability-evidence", capability_evidence_header(receipt, true));
    if (receipt.content_type) out.headers.set("content-type", *receipt.content_type);
    out.body = *receipt.response_body;
    // Checked before the response is handed back, so a stored status or text that cannot form a
    // valid response becomes a 500 error instead.
    bool ok = status >= 100 && status <= 999 && header_value_ok(receipt.receipt_id) &&
              (!receipt.content_type || header_value_ok(*receipt.content_type));
    if (!ok) return fdn::fail("failed to rebuild terminal response", 500, "CAPABILITY_REPLAY_FAILED");
    return out;
}

fdn::http::Task<fdn::Result<CapabilityReceipt>> close_terminal_receipt(const CapabilityAuthority& authority,
                                                                       const Clock& clock,
                                                                       const std::string& idempotency_key,
                                                                       std::uint16_t status, std::string_view body,
                                                                       std::optional<std::string> content_type,
                                                                       std::string outcome) {
    // Taken over the body as given, before replay_body_copy replaces invalid bytes. Digest and
    // copy are made ahead of the lock, which keeps that work out of the locked section.
    const std::string digest = response_digest(status, body);
    const std::string finished_at = authority_time_text(clock.now());
    std::optional<std::string> copy;
    // The bound applies to the original size. A larger body leaves no copy, and a later replay
    // then answers CAPABILITY_REPLAY_BODY_UNAVAILABLE.
    if (body.size() <= kDurableReplayBound) copy = replay_body_copy(body);

    auto lock = co_await lock_authority_state(authority);
    // Looked up through state() first, so a missing key is refused without touching the editable
    // state, and at() below cannot throw.
    if (!lock.state().receipts.contains(idempotency_key))
        co_return fdn::fail("pending capability receipt disappeared before terminal close", 500,
                            "CAPABILITY_RECEIPT_MISSING");
    auto& receipt = lock.change().receipts.at(idempotency_key);
    receipt.status = std::move(outcome);
    receipt.finished_at = finished_at;
    receipt.response_status = status;
    receipt.response_digest = digest;
    receipt.response_body = std::move(copy);
    receipt.content_type = std::move(content_type);
    // Must follow the assignments above, since it hashes the status, finish time and response
    // digest they set.
    receipt.evidence_digest = evidence_digest(receipt);
    // Copied while the lock is held and before the commit, so the returned receipt does not refer
    // into shared state.
    CapabilityReceipt closed = receipt;
    auto written = co_await lock.commit();
    if (!written)
        co_return fdn::fail(state_write_refusal(std::move(written.error()), 500, "CAPABILITY_RECEIPT_PERSIST_FAILED"));
    co_return closed;
}

}  // namespace rediru::capability
