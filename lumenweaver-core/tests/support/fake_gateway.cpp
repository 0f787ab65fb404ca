/*
 * An HTTP peer on loopback that gives prepared answers and logs what it was asked. The listener
 * passes a connection to serve(), which reads one request, chooses an answer by path and
 * credential, logs the request and replies once. The test's calls and the connections share the
 * answers and the log, guarded by one mutex. The gateway builds on this with a panel page, and a
 * separate class holds a port that refuses connections.
 */
#include "support/fake_gateway.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "foundation/text.hpp"
#include "support/loopback.hpp"

namespace lwcore::test {

std::vector<std::string> PeerRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
}

// The name matches in any letter case, and the first of several equal headers wins.
std::optional<std::string> PeerRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (fdn::iequals(n, name)) return v;
    return std::nullopt;
}

struct ScriptedPeer::Impl {
    Impl(std::string header, std::string value)
        : credential_header(std::move(header)), credential_value(std::move(value)), listener([this](int fd) { serve(fd); }) {}

    // A stalled answer ends before the listener's end waits for its connection.
    ~Impl() {
        {
            // Set under the mutex so that a stalled answer cannot miss the wake-up between testing
            // stop and going to sleep.
            std::lock_guard lock(mutex);
            stop = true;
        }
        stopping.notify_all();
    }

    void serve(int fd) {
        std::string data;
        const auto end = fdn::test::read_head(fd, data);
        if (!end) return;
        PeerRequest req;
        const std::string head = data.substr(0, *end);
        std::string body = data.substr(*end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const auto sp1 = first.find(' ');
        const auto sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // "/a?b=1", split into path "/a" and query "b=1".
        const std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        const auto q = target.find('?');
        req.path = target.substr(0, q);
        if (q != std::string::npos) req.query = target.substr(q + 1);
        std::size_t length = 0;
        while (line_end != std::string::npos) {
            const std::size_t next = head.find("\r\n", line_end + 2);
            const std::string line =
                head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
            line_end = next;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (fdn::iequals(name, "content-length")) length = std::strtoul(value.c_str(), nullptr, 10);
            req.headers.emplace_back(std::move(name), std::move(value));
        }
        char buf[8192];
        // Part of the body may have arrived with the head, so only the rest is read. A peer that
        // stops early leaves a shorter body, which is still logged.
        while (body.size() < length) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            body.append(buf, static_cast<std::size_t>(n));
        }
        req.body = std::move(body);
        PeerAnswer answer{404, R"({"error":"no such route"})"};
        {
            std::unique_lock lock(mutex);
            const auto it = answers.find(req.path);
            // The order matters: an open answer needs no credential, and the credential is checked
            // before the path is reported unknown. A wrong credential on an unknown path thus gets
            // 401, and 404 is left for callers with the right one.
            if (it != answers.end() && it->second.open) {
                answer = it->second;
            } else if (req.header(credential_header) != credential_value) {
                answer = {401, R"({"error":"unauthorized"})"};
            } else if (it != answers.end()) {
                answer = it->second;
            }
            // Logged whatever the status, and before the reply goes out, so a client that has its
            // answer can rely on the request being in the log.
            log.push_back(std::move(req));
            if (answer.stall) {
                // Waiting releases the mutex, so other connections and the test go on. Nothing is
                // sent when it ends.
                stopping.wait(lock, [&] { return stop; });
                return;
            }
        }
        std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nConnection: close\r\n";
        if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
        out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
        for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
        out += "\r\n" + answer.body;
        fdn::test::send_all(fd, out);
    }

    const std::string credential_header, credential_value;
    std::map<std::string, PeerAnswer> answers;
    mutable std::mutex mutex;
    std::condition_variable stopping;
    std::vector<PeerRequest> log;
    bool stop = false;
    // Last: its connections use everything above, and its end waits for them.
    fdn::test::LoopbackListener listener;
};

ScriptedPeer::ScriptedPeer(std::string credential_header, std::string credential_value)
    : impl_(std::make_unique<Impl>(std::move(credential_header), std::move(credential_value))),
      port_(impl_->listener.port()) {}

ScriptedPeer::~ScriptedPeer() = default;

void ScriptedPeer::answer(const std::string& path, PeerAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->answers[path] = std::move(answer);
}

std::vector<PeerRequest> ScriptedPeer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

void ScriptedPeer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

void FakeGateway::serve_panel() {
    // A rejected call becomes an error entry, so 'ok' in renewed holds for any fulfilled call,
    // even one without a result. The second call runs either way and passes that outcome on as
    // authorized.
    static constexpr std::string_view kPanelPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Rovoze Sharing panel</title></head>
<body><p>Sharing panel</p>
<script>
window.panelCalls = (async () => {
  const bridge = window.__LUMENWEAVER__;
  if (!bridge) return { error: 'no page bridge' };
  const call = async (command, args) => {
    try { return { ok: await bridge.core.invoke(command, args) }; } catch (e) { return { error: String(e) }; }
  };
  const renewed = await call('renew_sharing_panel_session');
  const reported = await call('report_sharing_panel_session', { authorized: 'ok' in renewed });
  return { renewed, reported };
})();
</script></body></html>
)HTML";
    PeerAnswer page{200, std::string(kPanelPage), "text/html; charset=utf-8"};
    // A page load carries no credential, so the page has to be open. Answers are found by exact
    // path, hence both spellings below.
    page.open = true;
    answer("/panel", page);
    answer("/panel/", page);
}

std::vector<PeerRequest> FakeGateway::requests_past_the_panel() const {
    std::vector<PeerRequest> out;
    // requests() returns a copy, so moving entries out of it leaves the log whole.
    for (auto& r : requests())
        if (r.path != "/api/local/panel-ticket") out.push_back(std::move(r));
    return out;
}

ClosedPort::ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = fdn::test::loopback_address(0);
    // Bound but never put into listening, so connections are refused, while the open descriptor
    // keeps the port from being given to another program.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) std::abort();
    port_ = fdn::test::bound_port(fd_);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

}  // namespace lwcore::test
