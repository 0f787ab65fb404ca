#pragma once
// A stand-in for a running shell's session broker on 127.0.0.1:<port>: records each request as
// "METHOD PATH BODY" and answers it with the status it was given. The broker's port is fixed and, in
// a test without a network namespace of its own, shared with the machine's other test runs: with
// `children_only`, requests from processes that are not children of this test get 503 and are not
// recorded, so they neither count here nor get their start taken over. Status 0 makes a listener that
// reads requests and never answers.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.hpp"

namespace lwcore::test {

// The session broker's fixed port, which every desktop start forwards to first.
inline constexpr unsigned short kBrokerPort = 3512;

class FakeBroker {
public:
    FakeBroker(int status, unsigned short port, bool children_only = false);
    ~FakeBroker();
    FakeBroker(const FakeBroker&) = delete;
    FakeBroker& operator=(const FakeBroker&) = delete;

    bool ok() const { return listener_ != nullptr; }
    std::vector<std::string> requests();

private:
    std::optional<std::string> read_request(int c);
    void handle(int c);

    int status_;
    bool children_only_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable stopping_;
    std::vector<std::string> requests_;
    // Last: its connections use everything above, and its end waits for them. Each connection gets a
    // thread of its own, so that a peer that is slow to send (another test run's start, say) never
    // holds up the next one.
    std::unique_ptr<fdn::test::LoopbackListener> listener_;
};

}  // namespace lwcore::test
