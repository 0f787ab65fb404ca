#include "tray/tray_timing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace lwcore {

double tray_time_scale(const platform::Environment& env) {
    auto text = env.raw("LW_TRAY_TIME_SCALE");
    if (!text || text->empty()) return 1.0;
    char* end = nullptr;
    const double scale = std::strtod(text->c_str(), &end);
    if (end != text->c_str() + text->size() || !(scale > 0.0) || scale > 1.0) return 1.0;
    return scale;
}

std::chrono::milliseconds tray_wait(std::chrono::milliseconds span, const platform::Environment& env) {
    const double scaled = std::ceil(static_cast<double>(span.count()) * tray_time_scale(env));
    return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(scaled)));
}

}  // namespace lwcore
