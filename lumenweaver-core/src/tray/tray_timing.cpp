/*
 * Shortens the tray's waits by the environment's scale.
 */
#include "tray/tray_timing.hpp"

#include <algorithm>
#include <cmath>

namespace lwcore {

double tray_time_scale(const platform::Environment& env) {
    return env.time_scale("LW_TRAY_TIME_SCALE");
}

std::chrono::milliseconds tray_wait(std::chrono::milliseconds span, const platform::Environment& env) {
    // Rounded up: 3000 ms at scale 0.0001 gives 0.3, hence 1 ms. Even a zero span waits 1 ms.
    const double scaled = std::ceil(static_cast<double>(span.count()) * tray_time_scale(env));
    return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(scaled)));
}

}  // namespace lwcore
