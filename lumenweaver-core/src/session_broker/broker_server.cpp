#include "session_broker/broker_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

using Clock = std::chrono::steady_clock;

// The request threads in progress, shared with each of them so that the count outlives the loop.
struct RequestThreads {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t active = 0;
    // Readable once a thread has ended, so that the loop hands over the next whole request at once.
    int ended_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    RequestThreads() = default;
    RequestThreads(const RequestThreads&) = delete;
    RequestThreads& operator=(const RequestThreads&) = delete;
    ~RequestThreads() {
        if (ended_fd >= 0) ::close(ended_fd);
    }
};

// A connection whose request is still arriving.
struct Arriving {
    int fd;
    BrokerRequestReader reader;
};

// A connection whose whole request has arrived, waiting for a thread.
struct Whole {
    int fd;
    BrokerRequest request;
};

// Written without waiting: nothing else was ever written to the connection, and a refusal is far
// smaller than any send buffer. A refusal that cannot be written is let go.
void refuse(int fd, const fdn::Error& error) {
    const std::string bytes = serialize_broker_reply(error_reply(400, error.text));
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

void serve_request(int fd, const BrokerRequest& request, const BrokerServer& server) {
    // Blocking for the reply's writes, bounded by their time-out.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const timeval send_timeout{static_cast<time_t>(kBrokerWriteTimeout.count() / 1000),
                               static_cast<suseconds_t>((kBrokerWriteTimeout.count() % 1000) * 1000)};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    if (auto written = write_broker_reply(fd, route_broker_request(request, server)); !written)
        append_core_log("session broker request failed: " + written.error().text);
}

// Serves the request on a thread of its own; the caller has counted it in `threads`.
void start_request_thread(Whole whole, const std::shared_ptr<const BrokerServer>& shared,
                          const std::shared_ptr<RequestThreads>& threads) {
    auto serve = [whole = std::move(whole), server = shared, threads]() mutable {
        (void)::pthread_setname_np(::pthread_self(), "lw-broker-conn");
        serve_request(whole.fd, whole.request, *server);
        ::close(whole.fd);
        // Let go of the store and the activation sender before the loop can see the count drop.
        server.reset();
        std::lock_guard lock(threads->mutex);
        --threads->active;
        threads->changed.notify_all();
        if (threads->ended_fd >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(threads->ended_fd, &one, sizeof one);
        }
    };
    try {
        std::thread(serve).detach();
    } catch (const std::system_error& e) {
        append_core_log(std::string("session broker cannot start a connection thread: ") + e.what());
        serve();
    }
}

// Reads what has arrived on a connection the poll found ready, and cuts it at its deadline: the
// outcome once there is one.
std::optional<fdn::Result<BrokerRequest>> read_arrived(Arriving& arriving, short revents, Clock::time_point now) {
    using Outcome = fdn::Result<BrokerRequest>;
    if (revents != 0) {
        char chunk[kBrokerReadChunk];
        const ssize_t n = ::recv(arriving.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            if (auto outcome = arriving.reader.add(std::string_view(chunk, static_cast<std::size_t>(n)), now)) return outcome;
        } else if (n == 0) {
            return Outcome(fdn::fail(arriving.reader.ended()));
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return Outcome(fdn::fail(arriving.reader.failed(errno)));
        }
    }
    // Also after bytes came: a client that sends now and then is still cut at its request's end time.
    if (now >= arriving.reader.deadline()) return Outcome(fdn::fail(arriving.reader.failed(ETIMEDOUT)));
    return std::nullopt;
}

}  // namespace

void run_broker_server(BrokerServer owned) {
    auto server = std::make_shared<const BrokerServer>(std::move(owned));
    auto threads = std::make_shared<RequestThreads>();
    if (threads->ended_fd < 0)
        append_core_log("session broker setup failed: " + fdn::OsError::from_errno(errno).described());
    // In order of opening: the first is the one that has been arriving longest.
    std::list<Arriving> arriving;
    std::deque<Whole> whole;
    std::vector<pollfd> waits;

    while (server->running->load()) {
        for (; !whole.empty(); whole.pop_front()) {
            {
                std::lock_guard lock(threads->mutex);
                if (threads->active >= kBrokerRequestThreadLimit) break;
                ++threads->active;
            }
            start_request_thread(std::move(whole.front()), server, threads);
        }
        const bool can_accept = arriving.size() + whole.size() < kBrokerHeldLimit || !arriving.empty();
        waits.clear();
        waits.push_back({can_accept ? server->listener : -1, POLLIN, 0});
        waits.push_back({threads->ended_fd, POLLIN, 0});
        // A turn waits at most 30 ms, so that a stop is seen within one, and no longer than the
        // nearest deadline.
        auto wake = Clock::now() + std::chrono::milliseconds(30);
        for (const auto& a : arriving) {
            waits.push_back({a.fd, POLLIN, 0});
            wake = std::min(wake, a.reader.deadline());
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
        if (::poll(waits.data(), waits.size(), static_cast<int>(std::max<std::int64_t>(0, wait.count()))) < 0 &&
            errno != EINTR)
            continue;
        if (waits[1].revents != 0) {
            std::uint64_t ended = 0;
            (void)!::read(threads->ended_fd, &ended, sizeof ended);
        }

        const auto now = Clock::now();
        std::size_t at = 2;
        for (auto it = arriving.begin(); it != arriving.end(); ++at) {
            auto outcome = read_arrived(*it, waits[at].revents, now);
            if (!outcome) {
                ++it;
                continue;
            }
            if (*outcome) {
                whole.push_back({it->fd, std::move(**outcome)});
            } else {
                refuse(it->fd, outcome->error());
            }
            it = arriving.erase(it);
        }

        if (waits[0].revents == 0) continue;
        // At most one bound's worth per turn, so that a flood of connections cannot keep the loop
        // from reading.
        for (std::size_t taken = 0; taken < kBrokerHeldLimit; ++taken) {
            if (arriving.size() + whole.size() >= kBrokerHeldLimit && arriving.empty()) break;
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            const int fd = ::accept4(server->listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                append_core_log("session broker accept failed: " + fdn::OsError::from_errno(errno).described());
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                break;
            }
            // Loopback is shared by every account of the machine: only the shell's own user is served.
            if (!is_loopback_peer(peer) || !connection_is_from_own_user(fd)) {
                ::close(fd);
                continue;
            }
            if (arriving.size() + whole.size() >= kBrokerHeldLimit) {
                refuse(arriving.front().fd, arriving.front().reader.failed(ETIMEDOUT));
                arriving.pop_front();
            }
            arriving.push_back({fd, BrokerRequestReader(server->settings.port, Clock::now())});
        }
    }

    for (auto& a : arriving) refuse(a.fd, a.reader.failed(ECANCELED));
    for (auto& w : whole) ::close(w.fd);
    {
        std::unique_lock lock(threads->mutex);
        threads->changed.wait(lock, [&] { return threads->active == 0; });
    }
    ::close(server->listener);
}

}  // namespace lwcore
