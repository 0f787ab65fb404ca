#pragma once
// A loopback peer on a free port that behaves as the test sets it, between requests too: it answers
// HTTP with a status and a body, stays silent (accepts, reads, never answers), or talks something
// that is not HTTP. It stands in for the runtime manager, the local runtime's projection and the
// registered services whose ports the apps overview probes.
//
//     ScriptedPeer console;
//     console.answer(200, R"({"projects":[]})");
//     ... point runtimeManagerBase at console.origin() ...
//     console.stay_silent();
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rediru::testing {

// The head of a reply that closes its connection: reason phrase "X", application/json, `length`.
std::string json_reply_head(int status, std::size_t length);

// Connections that have sent the peer at least one byte and are still open, now and at most, over
// every peer that shares the gauge.
class ConnectionGauge {
public:
    void opened();
    void closed();
    int now() const;
    int most() const;

private:
    mutable std::mutex mutex_;
    int now_ = 0;
    int most_ = 0;
};

class ScriptedPeer {
public:
    explicit ScriptedPeer(std::shared_ptr<ConnectionGauge> gauge = std::make_shared<ConnectionGauge>());
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Each request's head is read, then answered with `status` (reason phrase "X") and `body`
    // (application/json), and the connection closed.
    void answer(int status, std::string body);
    // Connections are accepted and read, never answered, until the client leaves or the peer goes.
    void stay_silent();
    // `bytes` are sent as soon as a connection is accepted, then it is closed.
    void talk(std::string bytes);

    std::uint16_t port() const;
    std::string origin() const;  // http://127.0.0.1:<port>
    // The request lines received ("GET /api/console HTTP/1.1"), in arrival order.
    std::vector<std::string> request_lines() const;
    const ConnectionGauge& gauge() const { return *gauge_; }

    struct Impl;

private:
    std::shared_ptr<ConnectionGauge> gauge_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rediru::testing
