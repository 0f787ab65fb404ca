#pragma once
// The time the service reads, passed to whoever reads it: the system clock in the program, a clock
// that tests set and advance themselves.
#include <chrono>
#include <memory>

namespace rediru {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

std::shared_ptr<const Clock> system_clock();

}  // namespace rediru
