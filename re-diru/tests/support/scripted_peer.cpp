/*
 * Serves each connection in one of three modes: reply once the request head is in, read without
 * ever replying, or send set bytes without reading. The test's calls and the connection threads
 * share the mode, the reply and the recorded request lines under one mutex. A connection copies
 * its mode and reply once, at its start, so a later change affects only connections served after
 * it. A gauge, which can be shared between peers, counts the connections that have sent something
 * and keeps the peak.
 */
#include "support/scripted_peer.hpp"

#include <unistd.h>

#include <algorithm>

#include "support/loopback.hpp"

namespace rediru::testing {

using fdn::test::LoopbackListener;
using fdn::test::send_all;

std::string json_reply_head(int status, std::size_t length) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

void ConnectionGauge::opened() {
    std::lock_guard lock(mutex_);
    // The peak is raised under the same lock as the count, so no overlap is missed: open, open,
    // close, open leaves `now` at 2 and `most` at 2.
    most_ = std::max(most_, ++now_);
}
void ConnectionGauge::closed() {
    std::lock_guard lock(mutex_);
    --now_;
}
int ConnectionGauge::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}
int ConnectionGauge::most() const {
    std::lock_guard lock(mutex_);
    return most_;
}

namespace {

enum class Mode { answer, silent, talk };

}  // namespace

struct ScriptedPeer::Impl {
    explicit Impl(std::shared_ptr<ConnectionGauge> g) : gauge(std::move(g)), listener([this](int fd) { serve(fd); }) {}

    void serve(int fd) {
        Mode m;
        std::string reply;
        {
            std::lock_guard lock(mu);
            m = mode;
            // Built under the lock, so the status and body come from the same answer() call.
            reply = m == Mode::talk ? talk_bytes : json_reply_head(status, body.size()) + body;
        }
        if (m == Mode::talk) send_all(fd, reply);
        else read_request(fd, m, reply);
    }

    void read_request(int fd, Mode m, const std::string& reply) {
        std::string data;
        char buf[4096];
        bool counted = false;
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            // Reached when the client closes or the listener shuts the connection down; in silent
            // mode this is the only way out of the loop.
            if (n <= 0) break;
            // Counted at the first bytes, not at accept, so a connection that opens and closes
            // without sending anything leaves the gauge alone.
            if (!counted) {
                gauge->opened();
                counted = true;
            }
            data.append(buf, static_cast<std::size_t>(n));
            // The whole text so far is searched, because the blank line may be split between two
            // reads. The reply does not wait for a request body.
            auto head_end = data.find("\r\n\r\n");
            if (head_end == std::string::npos || m == Mode::silent) continue;
            {
                std::lock_guard lock(mu);
                // Recorded before the reply is sent, so a client that has its answer can already
                // find its line in request_lines().
                lines.push_back(data.substr(0, data.find("\r\n")));
            }
            send_all(fd, reply);
            break;
        }
        // This comes after the reply, so the gauge may still count a connection for a moment after
        // its client has the answer.
        if (counted) gauge->closed();
        // A silent connection records its line only when it ends, even if the head was incomplete;
        // until then request_lines() does not show it.
        if (m == Mode::silent && !data.empty()) {
            std::lock_guard lock(mu);
            lines.push_back(data.substr(0, data.find("\r\n")));
        }
    }

    std::shared_ptr<ConnectionGauge> gauge;
    mutable std::mutex mu;
    std::vector<std::string> lines;
    Mode mode = Mode::answer;
    int status = 200;
    std::string body = "{}";
    std::string talk_bytes;
    // Last: its connections use everything above, and its end waits for them.
    LoopbackListener listener;
};

ScriptedPeer::ScriptedPeer(std::shared_ptr<ConnectionGauge> gauge)
    : gauge_(gauge), impl_(std::make_unique<Impl>(std::move(gauge))) {}
ScriptedPeer::~ScriptedPeer() = default;

void ScriptedPeer::answer(int status, std::string body) {
    std::lock_guard lock(impl_->mu);
    impl_->mode = Mode::answer;
    impl_->status = status;
    impl_->body = std::move(body);
}

void ScriptedPeer::stay_silent() {
    std::lock_guard lock(impl_->mu);
    impl_->mode = Mode::silent;
}

// The bytes go out as soon as a connection is served. Such connections are neither counted by the
// gauge nor listed in request_lines().
void ScriptedPeer::talk(std::string bytes) {
    std::lock_guard lock(impl_->mu);
    impl_->mode = Mode::talk;
    impl_->talk_bytes = std::move(bytes);
}

std::uint16_t ScriptedPeer::port() const { return impl_->listener.port(); }
std::string ScriptedPeer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->listener.port()); }

std::vector<std::string> ScriptedPeer::request_lines() const {
    std::lock_guard lock(impl_->mu);
    return impl_->lines;
}

}  // namespace rediru::testing
