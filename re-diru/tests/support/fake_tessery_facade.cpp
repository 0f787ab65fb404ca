/*
 * Answers HTTP requests on a loopback port through a script that a test can replace at any time.
 * For each connection serve() reads one request, records it, takes the current script, waits while
 * replies are held, then sends the answer or acts out its fault. The mutex covers the script, the
 * record and the hold state, but the script itself runs outside it.
 */
#include "support/fake_tessery_facade.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "foundation/text.hpp"
#include "support/loopback.hpp"
#include "support/scripted_peer.hpp"

namespace rediru::testing {

using fdn::test::LoopbackListener;
using fdn::test::send_all;

namespace {

// The request's head and its Content-Length body; false when the client left before it was whole.
bool read_request(int fd, FakeTesseryFacade::Seen& seen) {
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
        // Without a Content-Length the length stays 0 and the request is whole at its blank line.
        // With the head ending at 50 and a length of 10, 64 bytes are needed.
        if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        // The head is parsed once, on the read that completes it; later reads only add body bytes.
        if (head_end != std::string::npos || (head_end = data.find("\r\n\r\n")) == std::string::npos) continue;
        std::string_view head(data.data(), head_end);
        auto line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        auto sp1 = line.find(' ');
        auto sp2 = line.find(' ', sp1 + 1);
        seen.method = std::string(line.substr(0, sp1));
        seen.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        // The head excludes its closing blank line, so a request with no headers has no line break
        // left and the loop below is skipped.
        std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto end = head.find("\r\n", pos);
            if (end == std::string_view::npos) end = head.size();
            std::string_view h = head.substr(pos, end - pos);
            auto colon = h.find(':');
            std::string name(h.substr(0, colon));
            std::string value(colon == std::string_view::npos ? "" : h.substr(colon + 1));
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (fdn::iequals(name, "content-length")) length = std::stoull(value);
            seen.headers.emplace_back(std::move(name), std::move(value));
            pos = end + 2;
        }
    }
    seen.body = data.substr(head_end + 4, length);
    return true;
}

}  // namespace

std::string FakeTesseryFacade::Seen::header(const std::string& name) const {
    // The first match wins, ignoring case; an absent header and an empty one both give an empty
    // string.
    for (const auto& [n, v] : headers)
        if (fdn::iequals(n, name)) return v;
    return {};
}

struct FakeTesseryFacade::Impl {
    Impl(int status, std::string body, std::uint16_t wanted_port)
        : script([status, body = std::move(body)](const Seen&) { return Answer{status, body}; }),
          listener([this](int fd) { serve(fd); }, wanted_port) {}

    ~Impl() {
        // Set before release(), so that a waiting connection wakes for good even if holding were
        // set again.
        stopping = true;
        release();
    }

    void serve(int fd) {
        Seen seen;
        if (read_request(fd, seen)) {
            Script current;
            {
                std::unique_lock lock(mu);
                // Recorded before the wait, so a test can inspect a request whose reply is still
                // held.
                requests.push_back(seen);
                // The script is fixed here, before the wait: one set during a hold applies to
                // later requests, not to those already held. The copy also lets the script run
                // unlocked, so it may call seen() without deadlock.
                current = script;
                ++waiting;
                released.wait(lock, [this] { return !holding || stopping; });
                --waiting;
            }
            Answer a = current(seen);
            switch (a.fault) {
                case Fault::none: send_all(fd, json_reply_head(a.status, a.body.size()) + a.body); break;
                case Fault::close_before_head: break;
                case Fault::close_mid_body:
                    // Announces 100 bytes more than the body has and sends its first half: for 80
                    // bytes, 180 are announced and 40 sent. The extra 100 leave even an empty body
                    // incomplete.
                    send_all(fd, json_reply_head(a.status, a.body.size() + 100) + a.body.substr(0, a.body.size() / 2));
                    break;
                case Fault::stall: {
                    char buf[256];
                    // Discards whatever the client still sends and keeps the connection open
                    // without a reply until the client closes it or the read fails.
                    while (::read(fd, buf, sizeof buf) > 0) {
                    }
                    break;
                }
            }
        }
    }

    void release() {
        std::lock_guard lock(mu);
        holding = false;
        released.notify_all();
    }

    std::atomic<bool> stopping{false};
    mutable std::mutex mu;
    std::condition_variable released;
    bool holding = false;
    std::size_t waiting = 0;
    Script script;
    std::vector<Seen> requests;
    // Last: its connections use everything above, and its end waits for them.
    LoopbackListener listener;
};

FakeTesseryFacade::FakeTesseryFacade(int status, std::string body, std::uint16_t port)
    : impl_(std::make_unique<Impl>(status, std::move(body), port)) {}
FakeTesseryFacade::~FakeTesseryFacade() = default;

void FakeTesseryFacade::answer(int status, std::string body) {
    answer_with([status, body = std::move(body)](const Seen&) { return Answer{status, body}; });
}

void FakeTesseryFacade::answer_with(Script script) {
    std::lock_guard lock(impl_->mu);
    impl_->script = std::move(script);
}

void FakeTesseryFacade::hold() {
    std::lock_guard lock(impl_->mu);
    impl_->holding = true;
}

void FakeTesseryFacade::release() { impl_->release(); }

std::size_t FakeTesseryFacade::held() const {
    std::lock_guard lock(impl_->mu);
    // Released requests stay in the count until their threads wake, so it is reported only while a
    // hold is on.
    return impl_->holding ? impl_->waiting : 0;
}

std::uint16_t FakeTesseryFacade::port() const { return impl_->listener.port(); }

std::string FakeTesseryFacade::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->listener.port()); }

std::vector<FakeTesseryFacade::Seen> FakeTesseryFacade::seen() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

}  // namespace rediru::testing
