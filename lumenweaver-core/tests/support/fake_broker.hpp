#pragma once
// A stand-in for a running shell's session broker on 127.0.0.1:<port>: records each request as
// "METHOD PATH BODY" and answers it with the status it was given. The port is machine-wide and other
// test runs may start shells at the same moment; with `children_only`, requests from processes that
// are not children of this test get 503 and are not recorded, so they neither count here nor get
// their start taken over. Status 0 makes a listener that reads requests and never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lwtest {

class FakeBroker {
public:
    FakeBroker(int status, unsigned short port, bool children_only = false)
        : status_(status), children_only_(children_only) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is machine-wide: another test run may hold it for a moment.
        for (int i = 0; i < 1200 && !ok_; ++i) {
            ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
            if (!ok_) ::usleep(100'000);
        }
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~FakeBroker() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int c : silent_) ::close(c);
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    static std::string read_all(const std::string& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The process that holds the other end of a loopback connection, found through its socket inode.
    static int peer_pid(int conn) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
        char local[32];
        std::snprintf(local, sizeof local, "0100007F:%04X", ntohs(peer.sin_port));
        std::istringstream tcp(read_all("/proc/net/tcp"));
        std::string line, inode;
        while (std::getline(tcp, line)) {
            std::istringstream f(line);
            std::string sl, loc, rem, st, q, tm, retr, uid, timeout;
            f >> sl >> loc >> rem >> st >> q >> tm >> retr >> uid >> timeout >> inode;
            if (loc == local) break;
            inode.clear();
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

    static bool is_our_child(int pid) {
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

    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string data;
            char buf[4096];
            std::size_t need = std::string::npos;
            while (true) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
                auto end = data.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                if (need == std::string::npos) {
                    std::size_t length = 0;
                    auto cl = data.find("ontent-Length: ");
                    if (cl == std::string::npos) cl = data.find("ontent-length: ");
                    if (cl != std::string::npos) length = std::stoul(data.substr(cl + 15));
                    need = end + 4 + length;
                }
                if (data.size() >= need) break;
            }
            if (status_ == 0) {
                // A listener that never answers: keep the connection open until the broker stops.
                silent_.push_back(c);
                continue;
            }
            const bool ours = !children_only_ || is_our_child(peer_pid(c));
            if (!ours) {
                const std::string busy = "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                ::send(c, busy.data(), busy.size(), MSG_NOSIGNAL);
                ::close(c);
                continue;
            }
            auto line_end = data.find("\r\n");
            std::string line = data.substr(0, line_end);
            std::string method = line.substr(0, line.find(' '));
            std::string path = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
            auto body_at = data.find("\r\n\r\n");
            std::string body = body_at == std::string::npos ? "" : data.substr(body_at + 4);
            {
                std::lock_guard lock(mu_);
                requests_.push_back(method + " " + path + " " + body);
            }
            std::string reply = "HTTP/1.1 " + std::to_string(status_) + " Test\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    int status_;
    bool children_only_ = false;
    std::vector<int> silent_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> requests_;
};

}  // namespace lwtest
