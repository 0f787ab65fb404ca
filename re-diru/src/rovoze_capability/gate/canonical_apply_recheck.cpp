#include "rovoze_capability/gate/canonical_apply_recheck.hpp"

namespace rediru::capability {

namespace {

class UnavailableRecheck final : public CanonicalApplyRecheck {
public:
    fdn::http::Task<fdn::Result<>> recheck_before_canonical_apply(const VerifiedCapabilityContext&) const override {
        co_return fdn::fail("the capability re-check is not built into this re-diru yet", 503,
                            "CAPABILITY_API_UNAVAILABLE");
    }
};

}  // namespace

std::shared_ptr<const CanonicalApplyRecheck> unavailable_recheck() {
    return std::make_shared<const UnavailableRecheck>();
}

}  // namespace rediru::capability
