#pragma once
// A running service made short of file descriptors from outside, as a busy machine makes it: its
// soft open-file limit lowered (prlimit --pid) to just above the descriptors it holds now, so that
// only a few more can be opened, and put back afterwards. Requests meanwhile go over a connection
// the service accepted before, since a new one would need a descriptor too.
//
//     KeptConnection conn(svc.port());           // accepted while there is room
//     {
//         DescriptorSqueeze squeeze(svc, 0);      // no descriptor left to open
//         auto r = conn.request("GET", "/api/zuzod/app1/runs");
//     }                                           // the limit is back
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/service_process.hpp"

namespace rediru::testing {

// One HTTP/1.1 connection to 127.0.0.1:port kept open across requests (replies framed by
// Content-Length). Its first request is sent at once, so the service has accepted it on return.
class KeptConnection {
public:
    explicit KeptConnection(std::uint16_t port);
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;
    ~KeptConnection();

    // status 0 with `error` when the connection broke or no whole reply came within 30 s.
    HttpReply request(const std::string& method, const std::string& target,
                      const std::optional<std::string>& json_body = std::nullopt,
                      const std::string& content_type = "application/json", const HeaderList& headers = {});

private:
    int fd_ = -1;
    std::string pending_;  // bytes read past the last reply
};

class DescriptorSqueeze {
public:
    // Leaves `spare` descriptors that the service may still open, once it holds no socket but its
    // listener and one kept connection (the connections of earlier requests closed, which would
    // otherwise leave room when they go); fails the test when prlimit fails.
    DescriptorSqueeze(const ServiceProcess& svc, int spare);
    DescriptorSqueeze(const DescriptorSqueeze&) = delete;
    DescriptorSqueeze& operator=(const DescriptorSqueeze&) = delete;
    // Puts the soft limit back.
    ~DescriptorSqueeze();

    // Whether prlimit is there and may lower another process's limit (why not, when not).
    static std::optional<std::string> unavailable();

private:
    pid_t pid_;
    std::string soft_before_;
};

}  // namespace rediru::testing
