#pragma once
// What the shell's fuzz targets share: a check that names the broken promise before it stops the
// run, a scratch folder of the process that each input empties, a walk that lists what a folder
// holds, so a target can tell what an input's run left behind, and two loopback peers: a port that
// refuses every connection and a server that answers each path with the current input's bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "fuzz_scratch.hpp"

namespace lwfuzz {

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: broken promise: %s\n", file, line, what);
    std::abort();
}

#define LW_FUZZ_CHECK(cond) \
    do {                    \
        if (!(cond)) ::lwfuzz::broken(#cond, __FILE__, __LINE__); \
    } while (0)

// The process's scratch folder, whose fresh() each input empties, is the one foundation's targets use.
using Scratch = fuzz::Scratch;

// Every entry below `folder` (links not followed) with its kind, size and, for links, target:
// two listings are equal when nothing was added, removed or changed in size or kind.
inline std::map<std::string, std::string> listing(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode & S_IFMT) + ":" + std::to_string(st.st_size);
        if (S_ISLNK(st.st_mode)) what += ":" + std::filesystem::read_symlink(it->path(), ec).string();
        out.emplace(it->path().lexically_relative(folder).string(), std::move(what));
    }
    return out;
}

inline bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

// Port 1 of 127.0.0.1, where nothing listens (checked once): every connection to it is refused at
// once, so a call to a peer there fails without waiting, and seed inputs can name it.
class RefusedPort {
public:
    static const RefusedPort& get() {
        static const RefusedPort port;
        return port;
    }
    static constexpr std::uint16_t port() { return 1; }
    static std::string origin() { return "http://127.0.0.1:1"; }

private:
    RefusedPort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port());
        const bool refused = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
                             errno == ECONNREFUSED;
        if (fd >= 0) ::close(fd);
        if (!refused) broken("nothing listens on 127.0.0.1:1", __FILE__, __LINE__);
    }
};

// An HTTP/1.1 peer on 127.0.0.1 that serves one connection at a time on a thread of its own, for the
// process's life: each request path gets the reply the current input set for it (status and body),
// any other path 404. A connection is closed after its reply.
class ReplyServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
    };
    static ReplyServer& get() {
        static ReplyServer server;
        return server;
    }
    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void set(std::map<std::string, Reply> replies) {
        std::lock_guard lock(mutex_);
        replies_ = std::move(replies);
    }

private:
    ReplyServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            broken("a loopback server can listen", __FILE__, __LINE__);
        port_ = ntohs(a.sin_port);
        std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                serve(fd);
                ::close(fd);
            }
        }).detach();
    }

    void serve(int fd) {
        timeval limit{5, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string data;
        char buf[8192];
        std::size_t end;
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        // The body, when one was announced, is read and dropped.
        std::size_t length = 0;
        for (std::size_t at = data.find("\r\n"); at < end; at = data.find("\r\n", at + 2)) {
            const std::string_view line = std::string_view(data).substr(at + 2, data.find("\r\n", at + 2) - at - 2);
            if (line.size() > 15 && (line.starts_with("content-length:") || line.starts_with("Content-Length:")))
                length = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
        }
        while (data.size() < end + 4 + length) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t sp1 = data.find(' ');
        const std::size_t sp2 = data.find_first_of(" ?", sp1 + 1);
        const std::string path = sp1 < end ? data.substr(sp1 + 1, sp2 - sp1 - 1) : std::string();
        Reply reply{404, "{}"};
        {
            std::lock_guard lock(mutex_);
            if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
        }
        const bool head = data.starts_with("HEAD ");
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nconnection: close\r\n" +
                          "content-type: application/json\r\ncontent-length: " + std::to_string(reply.body.size()) +
                          "\r\n\r\n";
        if (!head) out += reply.body;
        std::string_view rest = out;
        while (!rest.empty()) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::map<std::string, Reply> replies_;
};

// The input cut at each NUL byte into at most `count` parts (the last keeps any further NULs); parts
// the input does not reach are empty.
inline std::vector<std::string_view> split_parts(std::string_view input, std::size_t count) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < count) {
        const auto nul = input.find('\0');
        if (nul == std::string_view::npos) break;
        parts.push_back(input.substr(0, nul));
        input.remove_prefix(nul + 1);
    }
    parts.push_back(input);
    parts.resize(count);
    return parts;
}

}  // namespace lwfuzz
