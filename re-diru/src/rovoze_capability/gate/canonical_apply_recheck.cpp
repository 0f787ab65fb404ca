/*
 * Provides the two forms of the check made right before a canonical change, each behind a factory
 * that returns the shared interface. One refuses every call; the other compares the context made
 * at admission with the authority state as it is now. It reads that state under the authority
 * lock, writes nothing and stops at the first difference, so success holds only for the moment of
 * the check.
 */
#include "rovoze_capability/gate/canonical_apply_recheck.hpp"

#include "rovoze_capability/gate/capability_api.hpp"
#include "rovoze_capability/gate/gate_checks.hpp"

namespace rediru::capability {

namespace {

// Looks at nothing in the context, so the outcome is the same refusal for every caller.
class UnavailableRecheck final : public CanonicalApplyRecheck {
public:
    fdn::http::Task<fdn::Result<>> recheck_before_canonical_apply(const VerifiedCapabilityContext&) const override {
        co_return fdn::fail("the capability re-check is not built into this re-diru yet", 503,
                            "CAPABILITY_API_UNAVAILABLE");
    }
};

// The status test matters as much as the id: once the receipt is closed, the request has its final
// answer and must not change anything more.
bool receipt_still_pending(const VerifiedCapabilityContext& c, const CapabilityReceipt& r) {
    const SignedScope& stored = r.scope;
    const SignedScope& s = c.scope;
    return r.receipt_id == c.receipt_id && r.status == "pending" && stored.project_id == s.project_id &&
           stored.task_id == s.task_id && stored.workspace_id == s.workspace_id &&
           stored.request_digest == s.request_digest && stored.resource_digest == s.resource_digest;
}

class AuthorityRecheck final : public CanonicalApplyRecheck {
public:
    explicit AuthorityRecheck(std::shared_ptr<const CapabilityApiContext> ctx) : ctx_(std::move(ctx)) {}

    fdn::http::Task<fdn::Result<>> recheck_before_canonical_apply(const VerifiedCapabilityContext& c) const override {
        // Done before the lock is taken, so an unreadable time is refused without waiting for it.
        auto expires_at = parse_capability_time(c.expires_at, "verifiedCapability.expiresAt");
        if (!expires_at) co_return fdn::fail(std::move(expires_at.error()));

        auto lock = co_await lock_authority_state(*ctx_->authority);
        const auto& state = lock.state();
        // The clock is read after the wait for the lock, so a capability that ran out while
        // waiting is refused. The expiry instant itself counts as expired.
        if (ctx_->clock->now() >= *expires_at)
            co_return fdn::fail("capability expired before canonical apply", 410, "CAPABILITY_GRANT_EXPIRED");
        if (state.revoked_grants.contains(c.capability_grant_id))
            co_return fdn::fail("capability was revoked before canonical apply", 403, "CAPABILITY_GRANT_REVOKED");
        if (c.authority_kind == AuthorityKind::PhysicalLease) {
            auto it = state.lease_epochs.find(c.stable_lease_key);
            // Stricter than admission, which lets a newer epoch through: here the record must
            // equal the claim's epoch. If this request was admitted with 7 and another has since
            // moved the record to 8, this one is refused.
            if (it == state.lease_epochs.end() || it->second != c.fencing_epoch)
                co_return fdn::fail("workspace lease epoch changed before canonical apply", 403,
                                    "CAPABILITY_FENCING_EPOCH_STALE");
        }
        auto scope = state.grant_scopes.find(c.capability_grant_id);
        const SignedScope& s = c.scope;
        // Admission stores a scope for each grant it lets through, so a missing record is refused
        // just like a changed one.
        if (scope == state.grant_scopes.end() || scope->second.tenant_id != s.tenant_id ||
            scope->second.project_id != s.project_id || scope->second.task_id != s.task_id ||
            scope->second.workspace_id != s.workspace_id || scope->second.workspace_lease_id != c.workspace_lease_id ||
            scope->second.stable_lease_key != c.stable_lease_key)
            co_return fdn::fail("grant scope changed before canonical apply", 403, "CAPABILITY_GRANT_SCOPE_MISMATCH");
        auto receipt = state.receipts.find(c.idempotency_key);
        if (receipt == state.receipts.end() || !receipt_still_pending(c, receipt->second))
            co_return fdn::fail("pending terminal receipt no longer matches the exact canonical apply authority", 403,
                                "CAPABILITY_CANONICAL_APPLY_BINDING_MISMATCH");
        co_return fdn::Result<>{};
    }

private:
    // Shared ownership keeps the authority and the clock alive for as long as a handler holds the
    // re-check.
    std::shared_ptr<const CapabilityApiContext> ctx_;
};

}  // namespace

std::shared_ptr<const CanonicalApplyRecheck> unavailable_recheck() {
    return std::make_shared<const UnavailableRecheck>();
}

std::shared_ptr<const CanonicalApplyRecheck> authority_recheck(std::shared_ptr<const CapabilityApiContext> ctx) {
    return std::make_shared<const AuthorityRecheck>(std::move(ctx));
}

}  // namespace rediru::capability
