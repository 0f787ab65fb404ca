/*
 * Decides, against the stored authority state, whether a verified bundle may run now. Under one
 * hold of the authority lock it checks revocation, lease epoch, grant scope, earlier receipts and
 * the challenge, then commits the consumed challenge and a pending receipt together. The result
 * carries either a reply to send at once, which is a refusal or a replay, or the receipt id and
 * scope for the handler's context. The order of the checks matters: an earlier receipt has to be
 * looked up before the challenge is judged.
 */
#include <utility>

#include "foundation/crypto.hpp"
#include "foundation/time.hpp"
#include "rovoze_capability/gate/capability_api.hpp"
#include "rovoze_capability/gate/gate_checks.hpp"
#include "rovoze_capability/gate/receipts.hpp"
#include "rovoze_capability/model/digests.hpp"
#include "service_core/replies.hpp"

namespace rediru::capability {

namespace {

// Fills in only the reply, which is what tells the caller to stop; the receipt id and scope stay
// empty.
Authorization refused(int status, const char* code, std::string message) {
    return Authorization{capability_error_reply(fdn::Error(std::move(message), status, code)), {}};
}

}  // namespace

fdn::http::Task<Authorization> authorize_capability_request(const CapabilityApiContext& ctx,
                                                            const AuthorityBundle& b) {
    const auto& authority = *ctx.authority;
    const auto& res = b.resource;
    const SignedScope scope{.tenant_id = res.tenant_id,
                            .account_id = res.account_id,
                            .project_id = res.project_id,
                            .task_id = res.task_id,
                            .workspace_id = res.workspace_id,
                            .request_digest = b.request.request_digest,
                            .resource_digest = res.resource_digest,
                            .claim_id = b.execution_claim.id};
    std::string receipt_id;
    {
        // One hold spans every check and the commit. If it were let go in between, two requests
        // could both find the same challenge unconsumed and both be admitted.
        auto lock = co_await lock_authority_state(authority);
        const auto& state = lock.state();
        const std::string& grant_id = b.capability_grant.id;
        if (state.revoked_grants.contains(grant_id))
            co_return refused(403, "CAPABILITY_GRANT_REVOKED", "capability grant has been revoked by the Local Authority");

        const std::string lease_key =
            stable_lease_key(res.tenant_id, res.project_id, res.task_id, res.workspace_id, b.workspace_lease.id);
        const GrantScopeRecord candidate{res.tenant_id,          res.account_id, res.project_id,
                                         res.task_id,            res.workspace_id, b.workspace_lease.id,
                                         lease_key,              b.action,         b.tool_host.id};
        const bool physical = b.workspace_lease.authority_kind == AuthorityKind::PhysicalLease;
        if (physical) {
            // Only a claim older than the recorded epoch is stale. With 7 recorded, a claim of 6
            // is refused while 7 and 8 pass, and an admitted 8 becomes the new record below. A
            // lease key not seen before has nothing to compare with and passes.
            auto it = state.lease_epochs.find(lease_key);
            if (it != state.lease_epochs.end() && it->second > b.execution_claim.fencing_epoch)
                co_return refused(403, "CAPABILITY_FENCING_EPOCH_STALE", "capability workspace lease fencing epoch is stale");
        }
        // The first admitted use of a grant id fixes its scope. Later uses must match that record,
        // action and tool host included; an id with no record yet passes here and is bound below.
        if (auto it = state.grant_scopes.find(grant_id); it != state.grant_scopes.end() && !(it->second == candidate))
            co_return refused(403, "CAPABILITY_GRANT_SCOPE_REBOUND",
                              "capability grant id was rebound to a different exact scope");
        // This has to come before the challenge checks: a repeat of an admitted request brings a
        // challenge that its first run consumed, and would otherwise be refused as replayed
        // instead of getting its stored answer.
        if (auto it = state.receipts.find(b.request.idempotency_key); it != state.receipts.end()) {
            const auto& stored = it->second;
            if (stored.scope.request_digest == scope.request_digest &&
                stored.scope.resource_digest == scope.resource_digest && stored.capability_grant_id == grant_id) {
                // A pending receipt does not tell whether the handler ran, is still running or
                // stopped halfway, so running it again could apply the change twice.
                if (stored.status == "pending")
                    co_return refused(409, "CAPABILITY_RESULT_INDETERMINATE",
                                      "the authorized request has no terminal receipt yet and will not be replayed");
                auto replay = replay_terminal_response(stored);
                if (!replay) co_return Authorization{capability_error_reply(replay.error()), {}};
                co_return Authorization{std::move(*replay), {}};
            }
            // The key is known, but the request digest, the resource digest or the grant differs.
            // Answering with the stored reply would give one request the result of another.
            co_return refused(409, "CAPABILITY_IDEMPOTENCY_MISMATCH",
                              "idempotency key was already bound to another exact request");
        }
        auto challenge = state.challenges.find(b.challenge.challenge_id);
        if (challenge == state.challenges.end())
            co_return refused(403, "CAPABILITY_CHALLENGE_UNKNOWN", "capability challenge is unknown");
        const auto& record = challenge->second;
        auto expires = fdn::parse_rfc3339(record.expires_at);
        if (!expires)
            co_return refused(403, "CAPABILITY_TIME_INVALID", "challenge.expiresAt must be an RFC3339 timestamp");
        if (record.consumed_at)
            co_return refused(409, "CAPABILITY_CHALLENGE_REPLAYED", "capability challenge was already consumed");
        // The expiry instant itself is already too late: a challenge expiring at 12:00:00 is
        // refused at 12:00:00 exactly.
        if (!(ctx.clock->now() < expires->instant))
            co_return refused(410, "CAPABILITY_CHALLENGE_EXPIRED", "capability challenge has expired");
        // The times are compared as written, not as instants, so the same moment in another
        // spelling is a mismatch.
        if (record.schema != kChallengeRecordSchema || record.nonce != b.challenge.nonce || record.action != b.action ||
            record.request_digest != b.request.request_digest || record.resource_digest != res.resource_digest ||
            record.issued_at != b.challenge.issued_at || record.expires_at != b.challenge.expires_at)
            co_return refused(403, "CAPABILITY_CHALLENGE_MISMATCH", "challenge is not bound to this exact signed request");

        const std::string authorized_at = authority_time_text(ctx.clock->now());
        receipt_id = "lcr_" + fdn::uuid_v4_simple();
        CapabilityReceipt pending;
        pending.schema = std::string(kCapabilityReceiptSchema);
        pending.receipt_id = receipt_id;
        pending.idempotency_key = b.request.idempotency_key;
        pending.action = b.action;
        pending.scope = scope;
        pending.fencing_epoch = b.execution_claim.fencing_epoch;
        pending.workspace_lease_id = b.workspace_lease.id;
        pending.tool_host_id = b.tool_host.id;
        pending.capability_grant_id = grant_id;
        pending.status = "pending";
        pending.authorized_at = authorized_at;

        // All of these changes go into one commit. A consumed challenge stored without its receipt
        // would leave a repeat with neither a fresh challenge nor an answer to replay.
        auto& next = lock.change();
        auto& consumed = next.challenges.at(b.challenge.challenge_id);
        consumed.consumed_at = authorized_at;
        consumed.receipt_id = receipt_id;
        if (physical) next.lease_epochs[lease_key] = b.execution_claim.fencing_epoch;
        // An existing record is left as it is; the check above has already found it equal to the
        // candidate.
        next.grant_scopes.try_emplace(grant_id, candidate);
        next.receipts.emplace(b.request.idempotency_key, std::move(pending));
        auto written = co_await lock.commit();
        // Without a successful commit the request is refused and the handler is not reached, so no
        // change is made for which there is no pending receipt.
        if (!written)
            co_return Authorization{capability_error_reply(state_write_refusal(
                                        std::move(written.error()), 500, "CAPABILITY_AUTHORIZATION_PERSIST_FAILED")),
                                    {}};
    }
    // Read back under a second, separate hold: another holder may have acted in between.
    auto lock = co_await lock_authority_state(authority);
    // The id comes from the stored receipt; if that is gone by now, the caller gets an empty id.
    auto it = lock.state().receipts.find(b.request.idempotency_key);
    co_return Authorization{std::nullopt, it == lock.state().receipts.end() ? std::string() : it->second.receipt_id,
                            scope};
}

}  // namespace rediru::capability
