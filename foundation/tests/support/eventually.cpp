/*
 * Polls the condition on the caller's own thread, asking before it looks at the deadline, so a
 * zero bound still asks once.
 */
#include "support/eventually.hpp"

#include <thread>

namespace fdn::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace fdn::test
