#include "support/fake_broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/eventually.hpp"
#include "support/loopback.hpp"

namespace lwcore::test {
namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An address as /proc/net/tcp writes it: the raw IPv4 word and the port, both in hex.
std::string proc_address(const sockaddr_in& a) {
    char text[32];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr), ntohs(a.sin_port));
    return text;
}

// The process that holds the other end of a loopback connection, found through its socket inode.
// A local port is shared by connections to different places, so the whole address pair decides;
// a closed socket (inode 0) belongs to nobody.
int peer_pid(int conn) {
    sockaddr_in peer{}, self{};
    socklen_t len = sizeof peer;
    if (::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
    len = sizeof self;
    if (::getsockname(conn, reinterpret_cast<sockaddr*>(&self), &len) != 0) return -1;
    const std::string want_local = proc_address(peer), want_remote = proc_address(self);
    std::istringstream tcp(read_all("/proc/net/tcp"));
    std::string line, inode;
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string sl, loc, rem, st, q, tm, retr, uid, timeout, node;
        f >> sl >> loc >> rem >> st >> q >> tm >> retr >> uid >> timeout >> node;
        if (loc == want_local && rem == want_remote && !node.empty() && node != "0") {
            inode = node;
            break;
        }
    }
    if (inode.empty()) return -1;
    const std::string want = "socket:[" + inode + "]";
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fe;
        for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fe)) {
            std::error_code le;
            if (std::filesystem::read_symlink(fd.path(), le).string() == want) return std::stoi(name);
        }
    }
    return -1;
}

bool is_our_child(int pid) {
    if (pid <= 0) return false;
    std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream f(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    f >> state >> ppid;
    return ppid == ::getpid();
}

// The Content-Length of a header block (any letter case), 0 when absent or not a number.
std::size_t content_length(std::string head) {
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    std::size_t i = at + 17, n = 0;
    while (i < head.size() && head[i] == ' ') ++i;
    for (; i < head.size() && head[i] >= '0' && head[i] <= '9' && n < (1u << 20); ++i)
        n = n * 10 + static_cast<std::size_t>(head[i] - '0');
    return n;
}

}  // namespace

FakeBroker::FakeBroker(int status, unsigned short port, bool children_only)
    : status_(status), children_only_(children_only) {
    // Without a network namespace of this test's own, another test run may hold the port for a moment.
    fdn::test::eventually(
        [&] { return (listener_ = fdn::test::LoopbackListener::try_on(port, [this](int c) { handle(c); })) != nullptr; },
        std::chrono::seconds(120));
}

FakeBroker::~FakeBroker() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    stopping_.notify_all();
    listener_.reset();
}

std::vector<std::string> FakeBroker::requests() {
    std::lock_guard lock(mu_);
    return requests_;
}

// Reads one request; nothing when the peer stops early or sends nothing for ten seconds.
std::optional<std::string> FakeBroker::read_request(int c) {
    std::string data;
    char buf[4096];
    std::size_t need = std::string::npos;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
        auto end = data.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (need == std::string::npos) need = end + 4 + content_length(data.substr(0, end + 2));
        if (data.size() >= need) return data;
    }
    return std::nullopt;
}

// The listener closes the connection once this returns.
void FakeBroker::handle(int c) {
    auto data = read_request(c);
    if (!data) return;
    if (status_ == 0) {
        // A listener that never answers: keep the connection open until the broker stops.
        std::unique_lock lock(mu_);
        stopping_.wait(lock, [&] { return stop_.load(); });
        return;
    }
    const bool ours = !children_only_ || is_our_child(peer_pid(c));
    const std::string line = data->substr(0, data->find("\r\n"));
    const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (!ours || sp1 == std::string::npos || sp2 <= sp1) {
        const std::string busy = "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(c, busy.data(), busy.size(), MSG_NOSIGNAL);
        return;
    }
    const std::string method = line.substr(0, sp1), path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string body = data->substr(data->find("\r\n\r\n") + 4);
    {
        std::lock_guard lock(mu_);
        requests_.push_back(method + " " + path + " " + body);
    }
    std::string reply = "HTTP/1.1 " + std::to_string(status_) + " Test\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace lwcore::test
