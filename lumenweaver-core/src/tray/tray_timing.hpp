#pragma once
// The fixed waits of the tray agent's threads and its heartbeat freshness, with the time scale that
// tests give through LW_TRAY_TIME_SCALE (a number above 0 and at most 1); any other value, or none,
// leaves them as they are.
#include <chrono>

#include "platform/environment.hpp"

namespace lwcore {

double tray_time_scale(const platform::Environment& env);
// `span` times the scale, at least one millisecond.
std::chrono::milliseconds tray_wait(std::chrono::milliseconds span, const platform::Environment& env);

}  // namespace lwcore
