#pragma once
// A port on 127.0.0.1 that takes connections, counts them and closes them unanswered: the address of
// what a test's program must never reach.
#include <atomic>
#include <cstdint>
#include <memory>

namespace lwcore::test {

class CountingPort {
public:
    CountingPort();
    ~CountingPort();
    CountingPort(const CountingPort&) = delete;
    CountingPort& operator=(const CountingPort&) = delete;

    // 0 when no port could be taken.
    std::uint16_t port() const { return port_; }
    // The connections taken so far.
    int connections() const { return count_->load(); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
    std::uint16_t port_ = 0;
};

}  // namespace lwcore::test
