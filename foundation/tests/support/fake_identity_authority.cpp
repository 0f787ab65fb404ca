/*
 * Plays an HTTP identity service for tests from tables of canned answers. The listener passes a
 * connection to serve, which parses one request, picks an answer by token or path, logs the
 * request, waits as the answer asks and then sends it. One mutex guards the tables, the log and
 * the stop and released flags, and one condition variable wakes the waits on the log and the
 * flags. Tests read and change that state through the public methods while requests are being
 * served.
 */
#include "support/fake_identity_authority.hpp"

#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include "foundation/text.hpp"
#include "support/loopback.hpp"

namespace fdn::test {

// The first match wins when a header repeats. The comparison is exact, so it relies on serve
// having lower-cased the stored names.
std::optional<std::string> RecordedRequest::header(const std::string& lower_name) const {
    for (const auto& [n, v] : headers)
        if (n == lower_name) return v;
    return std::nullopt;
}

std::string FakeIdentityAuthority::me_body() {
    return R"({"account":{"id":"acct-1","email":"ada@example.test","displayName":"Ada"},)"
           R"("memberships":[{"tenantId":"tenant-a","role":"owner"},{"tenantId":"tenant-b","role":"member"}],)"
           R"("session":{"expiresAt":"2030-01-01T00:00:00Z"}})";
}

struct FakeIdentityAuthority::Impl {
    Impl() : answers(default_answers()), listener([this](int fd) { serve(fd); }) {}

    // Waiting answers end before the listener's end waits for their connections.
    ~Impl() {
        {
            // Set under the mutex so that a waiter which has just tested stop cannot go to sleep
            // after the notify and miss it.
            std::lock_guard lock(mutex);
            stop = true;
        }
        changed.notify_all();
    }

    static std::map<std::string, IdentityAnswer> default_answers() {
        std::map<std::string, IdentityAnswer> a;
        a["/api/auth/me"] = {200, me_body()};
        a["/api/auth/product-bridge/issue"] = {
            200, R"({"token":")" + std::string(64, 'c') + R"(","audience":"rovoze","expiresAt":"2030-01-01T00:05:00Z"})"};
        a["/api/auth/logout"] = {200, R"({"ok":true})"};
        return a;
    }

    // Waits `span`, or less when the fake stops; whether it stopped.
    bool wait_unless_stopped(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds span) {
        // A zero span returns false at once without looking at stop. The wait gives up the lock,
        // so other requests and the test's calls go on meanwhile.
        return span.count() > 0 && changed.wait_for(lock, span, [&] { return stop; });
    }

    IdentityAnswer answer_for(const std::string& path, const RecordedRequest& req) const {
        // Seven is the length of "Bearer ", so "Bearer abc" looks up the token "abc". A token with
        // no entry for this path falls through to the path's own answer.
        if (auto auth = req.header("authorization"); auth && auth->size() > 7) {
            if (auto it = token_answers.find({path, auth->substr(7)}); it != token_answers.end()) return it->second;
        }
        if (auto it = answers.find(path); it != answers.end()) return it->second;
        return {404, R"({"error":"not found"})"};
    }

    void serve(int fd) {
        std::string data;
        const auto end = read_head(fd, data);
        if (!end) return;
        RecordedRequest req;
        const std::string head = data.substr(0, *end);
        // The four skipped characters are the blank line's "\r\n\r\n"; what follows is body that
        // arrived together with the head.
        std::string body = data.substr(*end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const auto sp1 = first.find(' ');
        const auto sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // 4, "/a".
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t length = 0;
        // line_end stays on the "\r\n" before the next header, hence the steps of 2. The last
        // header has none after it, so next is npos: the line takes the rest of the head and the
        // loop ends.
        while (line_end != std::string::npos) {
            const std::size_t next = head.find("\r\n", line_end + 2);
            const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
            line_end = next;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = fdn::ascii_lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
            req.headers.emplace_back(std::move(name), std::move(value));
        }
        char buf[8192];
        // Fetches only what the head's read did not already bring. If the peer closes early or
        // recv fails, the request is still logged and answered with the shorter body.
        while (body.size() < length) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            body.append(buf, static_cast<std::size_t>(n));
        }
        req.body = std::move(body);
        // The query is dropped for the lookup only; the logged target keeps it.
        const std::string path = req.target.substr(0, req.target.find('?'));
        IdentityAnswer answer;
        {
            std::unique_lock lock(mutex);
            // The answer is a copy, so replacing it later does not affect this reply. It must be
            // picked before req is moved into the log.
            answer = answer_for(path, req);
            log.push_back(std::move(req));
            // The request is logged and announced before any delay or hold, so wait_for_request
            // can return while the caller still waits for its reply.
            changed.notify_all();
            if (wait_unless_stopped(lock, answer.delay)) return;
            if (answer.held) {
                changed.wait(lock, [&] { return stop || released; });
                if (stop) return;
            }
        }
        if (answer.raw) {
            send_all(fd, *answer.raw);
        } else {
            std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nConnection: close\r\ncontent-type: " +
                              answer.content_type + "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n";
            for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
            out += "\r\n" + answer.body;
            send_all(fd, out);
        }
        // The lock is taken again only after sending, so a slow reader of the reply never blocks
        // other users of the mutex.
        std::unique_lock lock(mutex);
        wait_unless_stopped(lock, answer.hold_open);
    }

    std::map<std::string, IdentityAnswer> answers;
    // Keyed by path, then token.
    std::map<std::pair<std::string, std::string>, IdentityAnswer> token_answers;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // a stop, a release, a request arrived
    std::vector<RecordedRequest> log;
    bool stop = false;
    bool released = false;
    // Last: its connections use everything above, and its end waits for them.
    LoopbackListener listener;
};

// The header declares impl_ before port_, so the listener exists by the time its port is read.
FakeIdentityAuthority::FakeIdentityAuthority() : impl_(std::make_unique<Impl>()), port_(impl_->listener.port()) {}

FakeIdentityAuthority::~FakeIdentityAuthority() = default;

void FakeIdentityAuthority::answer(const std::string& path, IdentityAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->answers[path] = std::move(answer);
}

void FakeIdentityAuthority::answer_token(const std::string& path, const std::string& token, IdentityAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->token_answers[{path, token}] = std::move(answer);
}

std::vector<RecordedRequest> FakeIdentityAuthority::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::size_t FakeIdentityAuthority::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log.size();
}

void FakeIdentityAuthority::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

bool FakeIdentityAuthority::wait_for_request(std::chrono::milliseconds bound) const {
    std::unique_lock lock(impl_->mutex);
    // Tests the log rather than a new arrival: an earlier request still logged returns true at
    // once, so call clear_requests first to wait for the next one.
    return impl_->changed.wait_for(lock, bound, [&] { return !impl_->log.empty(); });
}

void FakeIdentityAuthority::release() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->released = true;
    }
    impl_->changed.notify_all();
}

}  // namespace fdn::test
