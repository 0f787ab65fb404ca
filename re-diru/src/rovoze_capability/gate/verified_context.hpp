#pragma once
// What the capability request gate proved about a signed request, handed to the handler of a
// guarded route as an extension of the request. Only the gate puts one there: a handler that finds
// none serves a main route and makes no capability check.
#include <cstdint>
#include <string>
#include <vector>

#include "rovoze_capability/model/bundle.hpp"
#include "rovoze_capability/model/signed_scope.hpp"

namespace rediru::capability {

struct VerifiedCapabilityContext {
    std::string action;  // the signed scope name, "rediru.<action>"
    // The scope the pending receipt was stored for.
    SignedScope scope;
    std::string capability_grant_id;
    // The one physical lease the capability binds.
    std::string workspace_lease_id;
    // The signed lease set in signed order; empty unless authority_kind is LeaseSet.
    std::vector<PhysicalLeaseAuthority> leases;
    std::string stable_lease_key;
    std::string expires_at;  // the claim's expiry exactly as signed
    // Made by the gate: the pending receipt stored under the idempotency key (empty when none).
    std::string receipt_id;
    std::string idempotency_key;
    // The signed fencing epoch of workspace_lease_id.
    std::uint64_t fencing_epoch = 0;
    AuthorityKind authority_kind = AuthorityKind::MountBootstrap;
};

}  // namespace rediru::capability
