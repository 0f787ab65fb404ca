/*
 * Supplies the system clock as one stateless object, built on the first call and shared by later
 * callers.
 */
#include "service_core/clock.hpp"

#include "foundation/time.hpp"

namespace rediru {

namespace {

class SystemClock final : public Clock {
public:
    Instant now() const override { return fdn::now(); }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

}  // namespace rediru
