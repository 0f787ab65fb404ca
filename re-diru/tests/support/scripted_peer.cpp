#include "support/scripted_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace rediru::testing {

void ConnectionGauge::opened() {
    std::lock_guard lock(mutex_);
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

void send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

struct ScriptedPeer::Impl {
    explicit Impl(std::shared_ptr<ConnectionGauge> g) : gauge(std::move(g)) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            std::abort();
        port = ntohs(addr.sin_port);
        acceptor = std::thread([this] { accept_loop(); });
    }

    ~Impl() {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        acceptor.join();
        {
            std::lock_guard lock(mu);
            for (int fd : open) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : connections) t.join();
        ::close(listener);
    }

    void accept_loop() {
        while (!stopping) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mu);
            open.push_back(fd);
            connections.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        Mode m;
        std::string reply;
        {
            std::lock_guard lock(mu);
            m = mode;
            reply = m == Mode::talk ? talk_bytes
                                    : "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n"
                                      "Content-Length: " + std::to_string(body.size()) +
                                      "\r\nConnection: close\r\n\r\n" + body;
        }
        if (m == Mode::talk) send_all(fd, reply);
        else read_request(fd, m, reply);
        std::lock_guard lock(mu);
        open.erase(std::find(open.begin(), open.end(), fd));
        ::close(fd);
    }

    void read_request(int fd, Mode m, const std::string& reply) {
        std::string data;
        char buf[4096];
        bool counted = false;
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            if (!counted) {
                gauge->opened();
                counted = true;
            }
            data.append(buf, static_cast<std::size_t>(n));
            auto head_end = data.find("\r\n\r\n");
            if (head_end == std::string::npos || m == Mode::silent) continue;
            {
                std::lock_guard lock(mu);
                lines.push_back(data.substr(0, data.find("\r\n")));
            }
            send_all(fd, reply);
            break;
        }
        if (counted) gauge->closed();
        if (m == Mode::silent && !data.empty()) {
            std::lock_guard lock(mu);
            lines.push_back(data.substr(0, data.find("\r\n")));
        }
    }

    std::shared_ptr<ConnectionGauge> gauge;
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    mutable std::mutex mu;
    std::vector<std::thread> connections;
    std::vector<int> open;
    std::vector<std::string> lines;
    Mode mode = Mode::answer;
    int status = 200;
    std::string body = "{}";
    std::string talk_bytes;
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

void ScriptedPeer::talk(std::string bytes) {
    std::lock_guard lock(impl_->mu);
    impl_->mode = Mode::talk;
    impl_->talk_bytes = std::move(bytes);
}

std::uint16_t ScriptedPeer::port() const { return impl_->port; }
std::string ScriptedPeer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> ScriptedPeer::request_lines() const {
    std::lock_guard lock(impl_->mu);
    return impl_->lines;
}

}  // namespace rediru::testing
