// Compiled alone, outside the batches and precompiled headers, so that only this file sees whether
// the points are built in (foundation/CMakeLists.txt).
#include "foundation/crash_point.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>

namespace fdn::crash_detail {

struct Plan {
    std::string kill_at;        // empty: never kill
    unsigned long kill_on = 1;  // which passing of kill_at kills
    int trace_fd = -1;
    mutable std::mutex mutex;
    mutable unsigned long passed = 0;  // passings of kill_at so far
};

namespace {

#if defined(LW_CRASH_POINTS)
// Read once before main: the variables are the test's, fixed for the process's life.
const Plan* load_plan() {
    const char* at = std::getenv("LW_CRASH_AT");
    const char* trace = std::getenv("LW_CRASH_TRACE");
    if ((at == nullptr || *at == '\0') && (trace == nullptr || *trace == '\0')) return nullptr;
    auto* plan = new Plan;  // lives as long as the process
    if (at != nullptr && *at != '\0') {
        std::string_view spec = at;
        plan->kill_at = std::string(spec);
        if (auto colon = spec.rfind(':'); colon != std::string_view::npos) {
            unsigned long n = 0;
            std::string_view digits = spec.substr(colon + 1);
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (ec == std::errc{} && end == digits.data() + digits.size() && n > 0) {
                plan->kill_at = std::string(spec.substr(0, colon));
                plan->kill_on = n;
            }
        }
    }
    if (trace != nullptr && *trace != '\0')
        plan->trace_fd = ::open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return plan;
}
#else
constexpr const Plan* load_plan() { return nullptr; }
#endif

}  // namespace

const Plan* const armed_plan = load_plan();

void pass(const Plan& plan, std::string_view name) {
    std::lock_guard lock(plan.mutex);
    if (plan.trace_fd >= 0) {
        std::string line(name);
        line += '\n';
        // One write per line: O_APPEND keeps lines whole when several processes share the file.
        while (::write(plan.trace_fd, line.data(), line.size()) < 0 && errno == EINTR) {
        }
    }
    if (name == plan.kill_at && ++plan.passed == plan.kill_on) {
        ::kill(::getpid(), SIGKILL);
        ::_exit(137);  // not reached
    }
}

}  // namespace fdn::crash_detail

namespace fdn {
unsigned forked_child_delay_ms() { return seam_delay_ms("LW_FORKED_CHILD_DELAY_MS"); }

unsigned seam_delay_ms(const char* variable) {
#if defined(LW_CRASH_POINTS)
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') return 0;
    unsigned ms = 0;
    const char* end = text + std::char_traits<char>::length(text);
    auto [stop, ec] = std::from_chars(text, end, ms);
    if (ec != std::errc{} || stop != end) return 0;
    return std::min(ms, 10'000u);
#else
    (void)variable;
    return 0;
#endif
}

bool crash_points_built() {
#if defined(LW_CRASH_POINTS)
    return true;
#else
    return false;
#endif
}
}  // namespace fdn
