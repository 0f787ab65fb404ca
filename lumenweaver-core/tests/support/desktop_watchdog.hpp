#pragma once
// A hung web process must not hang the suite: ends a desktop's run with 99 when the test has not
// finished it within 90 s. Declared after the desktop, so it ends first; finish() ends it earlier.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/event_loop.hpp"
#include "support/eventually.hpp"

namespace lwcore::test {

class DesktopWatchdog {
public:
    explicit DesktopWatchdog(EventLoop& loop)
        : thread_([this, &loop] {
              if (!fdn::test::eventually([&] { return done_.load(); }, std::chrono::seconds(90))) loop.exit(99);
          }) {}
    ~DesktopWatchdog() { finish(); }
    DesktopWatchdog(const DesktopWatchdog&) = delete;
    DesktopWatchdog& operator=(const DesktopWatchdog&) = delete;

    // The run is over: nothing more to watch.
    void finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace lwcore::test
