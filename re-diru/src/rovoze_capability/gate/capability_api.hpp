#pragma once
// The capability API's own parts: the request gate in front of every guarded route, the locked
// authorisation step, challenge issuance, grant revocation, the re-check before a canonical change,
// and the extractor through which handlers read what the gate proved.
#include <memory>
#include <string>

#include "foundation/error.hpp"
#include "foundation/http_server.hpp"
#include "rovoze_capability/gate/canonical_apply_recheck.hpp"
#include "rovoze_capability/gate/verified_context.hpp"
#include "rovoze_capability/model/bundle.hpp"
#include "rovoze_capability/state/authority.hpp"
#include "service_core/clock.hpp"

namespace rediru::capability {

// The gate's bound on request and reply bodies: exactly this many bytes pass.
inline constexpr std::size_t kGateBodyBound = 16'777'216;

struct CapabilityApiContext {
    std::shared_ptr<const CapabilityAuthority> authority;
    std::shared_ptr<const Clock> clock;
};

// What the locked authorisation step decided: a reply to send as it is (a refusal or a replay), or
// the receipt id of the pending receipt now stored for the request and the signed scope stored in it.
struct Authorization {
    std::optional<fdn::http::Response> reply;
    std::string receipt_id;
    SignedScope scope;
};
fdn::http::Task<Authorization> authorize_capability_request(const CapabilityApiContext& ctx,
                                                            const AuthorityBundle& bundle);

fdn::http::Middleware capability_guard(std::shared_ptr<const CapabilityApiContext> ctx);
fdn::http::Handler issue_challenge(std::shared_ptr<const CapabilityApiContext> ctx);
fdn::http::Handler revoke_capability_grant(std::shared_ptr<const CapabilityApiContext> ctx);

// The gate's context for this request; without one, the 500 plain-text rejection
// "Missing request extension: ..." that the handler answers.
fdn::Result<VerifiedCapabilityContext> extract_verified_capability_context(const fdn::http::Request& req);
fdn::http::Response missing_extension_rejection(const fdn::Error& error);

// The re-check that guarded handlers make right before a canonical change, against the live
// authority state.
std::shared_ptr<const CanonicalApplyRecheck> authority_recheck(std::shared_ptr<const CapabilityApiContext> ctx);

}  // namespace rediru::capability
