/*
 * Tells whether a service on this machine is up, either by a bare TCP connect or by its HTTP
 * health reply, and waits for a newly started one to become healthy. When the pack states what it
 * expects, the reply's JSON members are compared with it; otherwise the status alone can decide.
 * The wait repeats an exit check, a health check and a pause until the process ends, the service
 * is healthy or the deadline passes.
 */
#include "supervisor/health_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "foundation/http_client.hpp"

namespace lwcore {

namespace {

constexpr auto kPortProbeLimit = std::chrono::milliseconds(300);
constexpr auto kHealthLimit = std::chrono::milliseconds(900);
constexpr auto kHealthPoll = std::chrono::milliseconds(400);
// The whole wait as the message states it, whatever a test's scale makes of it.
constexpr int kHealthWaitSeconds = 90;

std::optional<fdn::HttpResponse> get_health(const PackSpec& pack, std::uint16_t port) {
    fdn::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + pack.health;
    request.connect_timeout = kHealthLimit;
    request.total_timeout = kHealthLimit;
    request.max_response_bytes = 1024 * 1024;
    auto response = fdn::http_request(request);
    // Only 200 counts, so a 204 is treated like no answer at all.
    if (!response || response->status != 200) return std::nullopt;
    return std::move(*response);
}

bool is_integer(const fdn::json::Value& v) { return v.is_u64() || v.is_i64(); }

bool integers_equal(const fdn::json::Value& a, const fdn::json::Value& b) {
    if (a.is_u64() && b.is_u64()) return a.as_u64() == b.as_u64();
    if (a.is_i64() && b.is_i64()) return a.as_i64() == b.as_i64();
    // One is negative (i64 holds only what u64 cannot), the other is not.
    return false;
}

bool is_any_object(const fdn::json::Value& v) { return v.is_object() || v.is_ordered_object(); }

// Members of either object kind as (name, value) pairs.
std::vector<std::pair<std::string_view, const fdn::json::Value*>> members_of(const fdn::json::Value& v) {
    // The names and pointers refer into v, so the list must not outlive it.
    std::vector<std::pair<std::string_view, const fdn::json::Value*>> out;
    if (v.is_object()) {
        for (const auto& [k, m] : v.as_object()) out.emplace_back(k, &m);
    } else {
        for (const auto& m : v.as_ordered_object()) out.emplace_back(m.first, &m.second);
    }
    return out;
}

}  // namespace

// Objects are equal whatever the order of their members and whichever object kind holds them, so
// {"a":1,"b":2} equals {"b":2,"a":1}. Arrays must agree item by item in order. An integer matches
// only another integer, never the text "1".
bool json_values_equal(const fdn::json::Value& a, const fdn::json::Value& b) {
    if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
    if (is_any_object(a) || is_any_object(b)) {
        if (!is_any_object(a) || !is_any_object(b)) return false;
        const auto ma = members_of(a);
        const auto mb = members_of(b);
        // With equal counts and no repeated names, looking up the members of a in b is enough;
        // without this test {"a":1} would match {"a":1,"b":2}.
        if (ma.size() != mb.size()) return false;
        for (const auto& [name, value] : ma) {
            const fdn::json::Value* other = b.find(name);
            if (!other || !json_values_equal(*value, *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        const auto& xa = a.as_array();
        const auto& xb = b.as_array();
        if (xa.size() != xb.size()) return false;
        for (std::size_t i = 0; i < xa.size(); ++i)
            if (!json_values_equal(xa[i], xb[i])) return false;
        return true;
    }
    return a == b;
}

bool probe_local_port(std::uint16_t port) {
    // Non-blocking, so that the connect returns at once and the wait is left to poll, which has a
    // time limit.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        open = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int rc;
        do rc = ::poll(&p, 1, static_cast<int>(kPortProbeLimit.count()));
        while (rc < 0 && errno == EINTR);
        int err = 0;
        socklen_t len = sizeof err;
        // A refused connect also wakes the poll, so SO_ERROR must tell it from a completed one; an
        // rc of 0 means that the time ran out.
        open = rc > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
    return open;
}

HealthProbe probe_service_health(const PackSpec& pack, std::uint16_t port) {
    auto response = get_health(pack, port);
    if (!response) return {};
    auto reply = fdn::json::parse_value(response->body);
    // Only an object with at least one member gives something to compare; an empty object or
    // another kind of value asks merely for a reply that is readable JSON.
    const bool expects =
        pack.health_expect && is_any_object(*pack.health_expect) && !members_of(*pack.health_expect).empty();
    // A 200 whose body is not JSON is healthy only when the pack states no expectation; even an
    // empty one makes it unhealthy.
    if (!reply) return {!pack.health_expect.has_value(), std::nullopt};
    HealthProbe probe;
    if (is_any_object(*reply)) {
        // The version is taken before the comparison, so a reply that fails it still shows which
        // version answered.
        if (const auto* version = reply->find("version"); version && version->is_string())
            probe.observed_version = version->as_string();
    }
    probe.healthy = true;
    if (expects) {
        if (!is_any_object(*reply)) {
            probe.healthy = false;
        } else {
            auto wanted = members_of(*pack.health_expect);
            std::sort(wanted.begin(), wanted.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
            for (const auto& [name, value] : wanted) {
                // Extra members at the top level are ignored: {"ok":true} accepts
                // {"ok":true,"version":"2"}. A nested object must match whole, because
                // json_values_equal compares member counts.
                const auto* got = reply->find(name);
                if (!got || !json_values_equal(*got, *value)) {
                    probe.healthy = false;
                    break;
                }
            }
        }
    }
    return probe;
}

bool check_service_health(const PackSpec& pack, std::uint16_t port) {
    // Without an expectation the reply is not parsed, and a 200 is enough.
    if (pack.health_expect) return probe_service_health(pack, port).healthy;
    return get_health(pack, port).has_value();
}

fdn::Result<void> wait_for_service_health(const PackSpec& pack, fdn::ChildProcess& process,
                                          const std::filesystem::path& log_file, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The exit check comes first, so a dead process is reported even if something else answers
        // on its port. A poll that yields no exit code lets the loop go on.
        if (auto ended = process.poll(); ended && *ended) {
            return fdn::fail("backend exited before becoming healthy (status exit code: " + std::to_string(**ended) +
                             "). Log: " + log_file.string());
        }
        if (check_service_health(pack, pack.port)) return {};
        // Tested after the health check, so at least one check is made even with a limit of zero,
        // and the last one may run past the deadline.
        if (std::chrono::steady_clock::now() >= deadline) {
            return fdn::fail("backend did not become healthy on :" + std::to_string(pack.port) + " within " +
                             std::to_string(kHealthWaitSeconds) + "s. Log: " + log_file.string());
        }
        // Sleeps 400 ms or whatever is left, but at least 10 ms: with 150 ms left it sleeps 150
        // and then makes a final check, and with 3 ms left it sleeps 10 rather than spinning.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            kHealthPoll, std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                       std::chrono::milliseconds(10))));
    }
}

}  // namespace lwcore
