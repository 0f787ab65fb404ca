#include "support/descriptor_squeeze.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/eventually.hpp"


namespace rediru::testing {

namespace fs = std::filesystem;

namespace {

// The soft open-file limit of a process as /proc shows it ("1024", "unlimited").
std::string soft_file_limit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream words(line.substr(14));
        std::string soft;
        words >> soft;
        return soft;
    }
    return "";
}

bool set_soft_file_limit(pid_t pid, const std::string& soft) {
    return std::system(("prlimit --pid " + std::to_string(pid) + " --nofile=" + soft + ": >/dev/null 2>&1").c_str()) ==
           0;
}

}  // namespace

KeptConnection::KeptConnection(std::uint16_t port) : fd_(connect_loopback(port, std::chrono::seconds(30))) {
    auto r = request("GET", "/api/health");
    EXPECT_EQ(r.status, 200) << r.error;
}

KeptConnection::~KeptConnection() {
    if (fd_ >= 0) ::close(fd_);
}

HttpReply KeptConnection::request(const std::string& method, const std::string& target,
                                  const std::optional<std::string>& json_body, const std::string& content_type,
                                  const HeaderList& headers) {
    HttpReply reply;
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    if (json_body)
        out += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(json_body->size()) + "\r\n";
    out += "\r\n";
    if (json_body) out += *json_body;
    if (fd_ < 0 || ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        reply.error = fd_ < 0 ? "not connected" : std::strerror(errno);
        return reply;
    }
    std::string& raw = pending_;
    auto fill = [&] {
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        raw.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t end;
    while ((end = raw.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) {
            reply.error = "no whole reply head: " + raw;
            return reply;
        }
    read_reply_head(raw, end, reply);
    const std::size_t length = std::strtoul(reply.header("content-length").c_str(), nullptr, 10);
    while (raw.size() < end + 4 + length)
        if (!fill()) {
            reply.status = 0;
            reply.error = "no whole reply body: " + raw;
            return reply;
        }
    reply.body = raw.substr(end + 4, length);
    raw.erase(0, end + 4 + length);
    return reply;
}

DescriptorSqueeze::DescriptorSqueeze(const ServiceProcess& svc, int spare)
    : pid_(svc.pid()), soft_before_(soft_file_limit(svc.pid())) {
    EXPECT_TRUE(fdn::test::eventually([&] { return svc.open_sockets() <= 2; })) << svc.open_sockets() << " sockets";
    const pid_t pid = pid_;
    // A new descriptor takes the lowest free number: with the limit at the (spare + 1)-th free
    // number, `spare` of them can still be opened.
    std::set<int> used;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        used.insert(std::atoi(entry.path().filename().c_str()));
    int limit = 0;
    for (int free_seen = 0;; ++limit)
        if (!used.contains(limit) && free_seen++ == spare) break;
    EXPECT_TRUE(set_soft_file_limit(pid_, std::to_string(limit))) << "prlimit failed";
}

DescriptorSqueeze::~DescriptorSqueeze() { EXPECT_TRUE(set_soft_file_limit(pid_, soft_before_)); }

std::optional<std::string> DescriptorSqueeze::unavailable() {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour sanitizer checks a polymorphic object's type the first time it meets
    // the type through a pipe it opens; in a service left no descriptor that check fails, and the
    // sanitizer stops the service for a fault it did not find. The squeeze runs in the plain builds.
    return "the sanitizers need descriptors of their own in the squeezed service";
#endif
    if (std::system("command -v prlimit >/dev/null 2>&1") != 0) return "no prlimit here";
    if (!set_soft_file_limit(::getpid(), soft_file_limit(::getpid()))) return "prlimit cannot set a running process's limit";
    return std::nullopt;
}

}  // namespace rediru::testing
