#include "session_broker/broker_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/fs.hpp"
#include "session_broker/adoption.hpp"
#include "session_broker/browser_rules.hpp"
#include "session_broker/peer_owner.hpp"
#include "session_broker/session_status.hpp"
#include "session_broker/tickets.hpp"
#include "shell_log/shell_log.hpp"

namespace lwcore {

namespace json = fdn::json;

std::uint16_t broker_error_status(std::string_view text) {
    auto has = [text](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; };
    if (has("signed out") || has("revoked")) return 401;
    if (has("not a member")) return 403;
    if (has("unreachable") || has("not completed")) return 503;
    return 400;
}

namespace {

BrokerReply answer(const fdn::Result<json::Value>& result) {
    if (result) return BrokerReply{200, *result, {}};
    return error_reply(broker_error_status(result.error().text), result.error().text);
}

fdn::Result<json::Value> json_body(const BrokerRequest& request) {
    auto value = json::parse_value(request.body);
    if (!value) return fdn::fail("request body must be JSON");
    return std::move(*value);
}

}  // namespace

BrokerReply route_broker_request(const BrokerRequest& request, const BrokerServer& server) {
    const std::string& target = request.target;
    const std::string& method = request.method;
    if (target.find('?') != std::string::npos) return error_reply(404, "route not found");
    const BrokerSettings& settings = server.settings;
    const SessionStore& store = *server.store;

    if (target == "/api/session/status") {
        if (method != "GET") return error_reply(405, "method not allowed");
        return answer(broker_session_status(settings, store));
    }
    if (target == "/api/session/ticket") {
        if (method != "POST") return error_reply(405, "method not allowed");
        return answer([&]() -> fdn::Result<json::Value> {
            TRY(check_session_request(request.headers, settings));
            return handle_ticket_request(store, TRY(json_body(request)));
        }());
    }
    if (target == "/api/session/adopt") {
        if (method != "POST") return error_reply(405, "method not allowed");
        return answer([&]() -> fdn::Result<json::Value> {
            TRY(check_session_request(request.headers, settings));
            auto body = json_body(request);
            return announce_adoption(body ? handle_adopt_request(settings, store, *body) : std::move(body),
                                     server.activations);
        }());
    }
    if (target == "/api/session/logout") {
        if (method != "POST") return error_reply(405, "method not allowed");
        return answer([&]() -> fdn::Result<json::Value> {
            TRY(check_session_request(request.headers, settings));
            return logout_session(store);
        }());
    }
    if (target == "/api/session/tenant") {
        if (method == "POST") return switch_tenant(request, settings, store);
        if (method == "OPTIONS") return tenant_preflight(request.headers, settings.identity_origin);
        return error_reply(405, "method not allowed");
    }
    if (target == "/api/shell/activate") {
        if (method != "POST") return error_reply(405, "method not allowed");
        return answer([&]() -> fdn::Result<json::Value> {
            TRY(check_activation_request(request.headers, settings));
            return forward_shell_activation(server.activations, TRY(parse_shell_activation(request.body)));
        }());
    }
    return error_reply(404, "route not found");
}

namespace {

bool is_loopback_peer(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

// The connection threads in progress, shared with each of them so that the count outlives the loop.
struct ConnectionCount {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t active = 0;
};

void serve_connection(int fd, const BrokerServer& server, std::chrono::steady_clock::time_point deadline, int stop_fd) {
    // Loopback is shared by every account of the machine: only the shell's own user is served.
    if (!connection_is_from_own_user(fd)) return;
    auto request = read_broker_request(fd, server.settings.port, deadline, stop_fd);
    if (!request) {
        (void)write_broker_reply(fd, error_reply(400, request.error().text));
        return;
    }
    if (auto written = write_broker_reply(fd, route_broker_request(*request, server)); !written)
        append_core_log("session broker request failed: " + written.error().text);
}

}  // namespace

void run_broker_server(BrokerServer owned) {
    auto server = std::make_shared<const BrokerServer>(std::move(owned));
    auto count = std::make_shared<ConnectionCount>();
    // Readable once the loop ends: every connection still reading stops at once. Without it, they
    // stop at their own deadlines.
    const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) append_core_log("session broker setup failed: " + fdn::OsError::from_errno(errno).described());

    while (server->running->load()) {
        {
            // At the bound, a turn waits for a connection to end instead of accepting.
            std::unique_lock lock(count->mutex);
            if (count->active >= kBrokerConnectionLimit) {
                count->changed.wait_for(lock, std::chrono::milliseconds(30));
                continue;
            }
        }
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(server->listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                // Waits at most one 30 ms turn for the next connection or the stop.
                pollfd p{server->listener, POLLIN, 0};
                (void)::poll(&p, 1, 30);
                continue;
            }
            append_core_log("session broker accept failed: " + fdn::OsError::from_errno(errno).described());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (!is_loopback_peer(peer)) {
            ::close(fd);
            continue;
        }
        const auto deadline = std::chrono::steady_clock::now() + kBrokerRequestTime;
        {
            std::lock_guard lock(count->mutex);
            ++count->active;
        }
        auto serve = [fd, deadline, stop_fd, server, count]() mutable {
            (void)::pthread_setname_np(::pthread_self(), "lw-broker-conn");
            serve_connection(fd, *server, deadline, stop_fd);
            ::close(fd);
            // Let go of the store and the activation sender before the loop can see the count drop.
            server.reset();
            std::lock_guard lock(count->mutex);
            --count->active;
            count->changed.notify_all();
        };
        try {
            std::thread(serve).detach();
        } catch (const std::system_error& e) {
            append_core_log(std::string("session broker cannot start a connection thread: ") + e.what());
            serve();
        }
    }

    if (stop_fd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(stop_fd, &one, sizeof one);
    }
    {
        std::unique_lock lock(count->mutex);
        count->changed.wait(lock, [&] { return count->active == 0; });
    }
    if (stop_fd >= 0) ::close(stop_fd);
    ::close(server->listener);
}

}  // namespace lwcore
