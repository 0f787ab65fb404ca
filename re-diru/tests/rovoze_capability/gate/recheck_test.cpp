// The re-check before a canonical change, against the live authority state: each refusal, and the
// order in which they win.
#include <gtest/gtest.h>

#include "foundation/time.hpp"
#include "rovoze_capability/gate/capability_api.hpp"
#include "support/run_task.hpp"
#include "support/seams.hpp"

namespace rediru::capability {
namespace {

using namespace std::chrono_literals;

using rediru::testing::run_task;

// One minute before the expiry in physical_context, so the unchanged case is inside its lifetime.
const Instant kNow = fdn::parse_rfc3339("2026-12-12T08:00:00Z")->instant;

// The context as the gate would have verified it. Its grant, lease key, epoch 3, receipt id and
// digests line up with live_state; change a value in one and the other must follow, or the
// unchanged case stops passing.
VerifiedCapabilityContext physical_context() {
    VerifiedCapabilityContext c;
    c.action = "rediru.workspace_checkpoint";
    c.scope.tenant_id = "t1";
    c.scope.project_id = "p1";
    c.scope.task_id = "k1";
    c.scope.workspace_id = "w1";
    c.scope.request_digest = std::string(64, 'a');
    c.scope.resource_digest = std::string(64, 'b');
    c.capability_grant_id = "g1";
    c.workspace_lease_id = "lease_1";
    c.stable_lease_key = "key1";
    c.expires_at = "2026-12-12T08:01:00+00:00";
    c.receipt_id = "lcr_1";
    c.idempotency_key = "idem-1";
    c.fencing_epoch = 3;
    c.authority_kind = AuthorityKind::PhysicalLease;
    return c;
}

// State that agrees with physical_context wherever the re-check looks. The grant scope names
// another action (rediru.other), an account and a tool host the context doesn't have, so a pass
// proves these are not compared. The epoch is stored under the stable lease key, not under the
// lease id.
PersistedAuthorityState live_state() {
    PersistedAuthorityState s;
    s.lease_epochs["key1"] = 3;
    s.grant_scopes["g1"] = GrantScopeRecord{"t1", "a1", "p1", "k1", "w1", "lease_1", "key1", "rediru.other", "th9"};
    CapabilityReceipt r;
    r.receipt_id = "lcr_1";
    r.status = "pending";
    r.scope.project_id = "p1";
    r.scope.task_id = "k1";
    r.scope.workspace_id = "w1";
    r.scope.request_digest = std::string(64, 'a');
    r.scope.resource_digest = std::string(64, 'b');
    s.receipts["idem-1"] = r;
    return s;
}

TEST(CanonicalApplyRecheck, RefusesWhatChangedSinceTheGate) {
    struct Case {
        const char* name;
        // Gets both sides by reference, so a case can move the live state, the context or both
        // away from the matching pair.
        std::function<void(PersistedAuthorityState&, VerifiedCapabilityContext&)> change;
        int status;  // 0: passes
        const char* code;
    };
    // Expiry is exclusive: at 08:00:00 a grant ending at 08:00:00 is refused with 410. A missing
    // epoch counts as stale, except under mount bootstrap, where epochs are skipped. An entry in
    // revoked_grants refuses by its presence, even a default one. The last two cases break two
    // things at once and fix the order: expiry, then revocation, then epoch.
    const std::vector<Case> cases = {
        {"unchanged", [](auto&, auto&) {}, 0, ""},
        {"scope differs only in account, action and tool host", [](auto& s, auto&) { s.grant_scopes["g1"].account_id = "a9"; }, 0, ""},
        {"expires exactly now", [](auto&, auto& c) { c.expires_at = "2026-12-12T08:00:00+00:00"; }, 410, "CAPABILITY_GRANT_EXPIRED"},
        {"expiry unreadable", [](auto&, auto& c) { c.expires_at = "soon"; }, 403, "CAPABILITY_TIME_INVALID"},
        {"revoked", [](auto& s, auto&) { s.revoked_grants["g1"] = RevocationRecord{.grant_id = "g1"}; }, 403, "CAPABILITY_GRANT_REVOKED"},
        {"newer epoch", [](auto& s, auto&) { s.lease_epochs["key1"] = 4; }, 403, "CAPABILITY_FENCING_EPOCH_STALE"},
        {"no epoch", [](auto& s, auto&) { s.lease_epochs.clear(); }, 403, "CAPABILITY_FENCING_EPOCH_STALE"},
        {"bootstrap skips epochs", [](auto& s, auto& c) { s.lease_epochs.clear(); c.authority_kind = AuthorityKind::MountBootstrap; }, 0, ""},
        {"scope rebound", [](auto& s, auto&) { s.grant_scopes["g1"].workspace_lease_id = "lease_2"; }, 403, "CAPABILITY_GRANT_SCOPE_MISMATCH"},
        {"receipt closed", [](auto& s, auto&) { s.receipts["idem-1"].status = "completed"; }, 403, "CAPABILITY_CANONICAL_APPLY_BINDING_MISMATCH"},
        {"receipt replaced", [](auto& s, auto&) { s.receipts["idem-1"].receipt_id = "lcr_2"; }, 403, "CAPABILITY_CANONICAL_APPLY_BINDING_MISMATCH"},
        {"revocation wins over a stale epoch", [](auto& s, auto&) { s.revoked_grants["g1"] = {}; s.lease_epochs.clear(); }, 403, "CAPABILITY_GRANT_REVOKED"},
        {"expiry wins over revocation", [](auto& s, auto& c) { s.revoked_grants["g1"] = {}; c.expires_at = "2026-12-12T07:00:00Z"; }, 410, "CAPABILITY_GRANT_EXPIRED"},
    };
    for (const auto& c : cases) {
        // A fresh authority per case, since the changes are made in place and would otherwise pile
        // up.
        auto authority = std::make_shared<CapabilityAuthority>();
        authority->state->live = live_state();
        auto context = physical_context();
        // Applied before the re-check runs, so it stands for what happened between the gate and
        // the canonical change.
        c.change(authority->state->live, context);
        auto clock = std::make_shared<testing::ManualClock>(kNow);
        auto recheck = authority_recheck(std::make_shared<const CapabilityApiContext>(CapabilityApiContext{authority, clock}));
        auto r = run_task(recheck->recheck_before_canonical_apply(context));
        // Success is folded into status 0 and an empty code, so passing and refused cases share
        // the same two comparisons.
        EXPECT_EQ(r ? 0 : r.error().status, c.status) << c.name;
        EXPECT_EQ(r ? std::string() : r.error().code, c.code) << c.name;
        // The re-check reads the receipt without closing it: the status is still the one the case
        // set up. The name is compared as std::string because comparing two char pointers would
        // compare addresses.
        EXPECT_EQ(authority->state->live.receipts.at("idem-1").status, c.name == std::string("receipt closed") ? "completed" : "pending");
    }
}

}  // namespace
}  // namespace rediru::capability
