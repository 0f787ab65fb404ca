#pragma once
// The re-check a handler makes right before it changes a workspace on behalf of a signed request:
// between the gate's admission and the change, the grant may have been revoked, the lease's epoch
// moved, the scope rebound, the pending receipt closed or the capability expired. It changes
// nothing and keeps no lock across the caller's change.
#include <memory>

#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "rovoze_capability/gate/verified_context.hpp"

namespace rediru::capability {

class CanonicalApplyRecheck {
public:
    virtual ~CanonicalApplyRecheck() = default;
    // Nothing while the capability still holds; otherwise the refusal (status, a "CAPABILITY_"
    // code, message) that the caller answers unchanged in the capability error form. Never call it
    // with the mount-state lock held: it takes the authority lock itself.
    virtual fdn::http::Task<fdn::Result<>> recheck_before_canonical_apply(
        const VerifiedCapabilityContext& context) const = 0;
};

// PLACEHOLDER until the request gate lands with the real re-check: refuses every call with 503
// CAPABILITY_API_UNAVAILABLE. No request reaches a handler with a context before then, so this
// only keeps a capability path from ever passing unchecked.
std::shared_ptr<const CanonicalApplyRecheck> unavailable_recheck();

}  // namespace rediru::capability
