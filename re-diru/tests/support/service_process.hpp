#pragma once
// Black-box test support: start the real re-diru on a reserved loopback port with temporary folders,
// wait for its banner, talk HTTP to it, stop it and read what it printed.
//
//     fdn::test::TempDir tmp;
//     auto svc = ServiceProcess::start(tmp, {{"LW_BASE_UI_LOCALE", "en"}});
//     ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
//     auto r = svc.get("/api/health");
//     svc.stop();  // SIGINT, then the exit code
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace rediru::testing {

struct HttpReply {
    long status = 0;  // 0: no reply (see error)
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case; the last value wins
    std::string error;
    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// The header of a JSON request body.
inline const HeaderList kJsonContent = {{"Content-Type", "application/json"}};

// One request to 127.0.0.1:port (no proxy). A "Host" in `headers` replaces the one curl would send.
// The client gives up after `timeout` in all (zero: it waits as long as the connection stays open).
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const HeaderList& headers = {}, const std::optional<std::string>& body = std::nullopt,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// `request` sent byte for byte on a new connection (so it can hold what curl would not send), and
// the reply read until the service closes the connection: the request should say
// "Connection: close". status 0 when no whole reply came, its error saying whether a receive ran out
// of `timeout` or the service closed the connection.
HttpReply raw_http_request(std::uint16_t port, std::string_view request,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The status and headers of a reply whose head ends (before its blank line) at `end` of `raw`.
void read_reply_head(const std::string& raw, std::size_t end, HttpReply& reply);

// A socket connected to 127.0.0.1:port whose sends and receives each give up after `timeout`, for
// requests sent piece by piece; -1 when it cannot connect.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);
// What the peer sends on `fd` until it closes the connection or a receive times out.
std::string read_until_closed(int fd);

// How often the failure point `point` was passed, by the lines of the file a service started with
// LW_CRASH_TRACE=<trace> appends (none while the file is missing).
std::size_t trace_passings(const std::string& trace, std::string_view point);

// Environment changes for the service: a value sets the variable, std::nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class ServiceProcess {
public:
    // Starts the built re-diru in `tmp` with a clean environment: HOME and the XDG folders under tmp,
    // LW_BASE_ROOT = tmp/base, LW_BASE_STATE_ROOT = tmp/state, LW_BASE_PORT = a port reserved for it
    // as long as this object lives,
    // LW_ROVOZE_RUNTIME_TOKEN = "test-bearer", every
    // other LW_*, ROVOZE_* and TESSERY variable removed; then `env` applied. Output goes to
    // tmp/stdout.txt and tmp/stderr.txt. A `launcher` (a program found in PATH and its arguments, as
    // {"prlimit", "--nofile=256:256"}) is started in re-diru's place with re-diru's path as its last
    // argument, and runs it in the same process.
    static ServiceProcess start(const fdn::test::TempDir& tmp, const EnvChanges& env = {},
                                const std::vector<std::string>& launcher = {});
    ServiceProcess(ServiceProcess&&) noexcept;
    ~ServiceProcess();  // kills the process if it still runs

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Sockets the process holds open now (its listener and the connections it accepted).
    std::size_t open_sockets() const;
    // Threads the process runs now; 0 once it has ended.
    std::size_t threads() const;
    // Whether the process has a file whose name begins with `file_name` ("libarchive.so") mapped now.
    bool maps_library(std::string_view file_name) const;
    // A figure of the process's /proc status in KiB ("VmRSS": resident now, "VmHWM": the most resident
    // so far); 0 when it cannot be read.
    std::size_t memory_kib(std::string_view field) const;
    std::string base_root() const { return root_ + "/base"; }
    std::string state_root() const { return root_ + "/state"; }

    // Waits until the five banner lines are out and the port answers; false if the process ended
    // first or the time ran out.
    bool wait_for_banner(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the process to end; its exit code (128+N for a signal), or std::nullopt on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void send_signal(int sig);
    // SIGINT, then the exit code.
    std::optional<int> stop();

    std::string stdout_text() const;
    std::string stderr_text() const;
    std::vector<std::string> stdout_lines() const;

    HttpReply get(const std::string& target, const HeaderList& headers = {}) const {
        return http_request(port_, "GET", target, headers);
    }
    HttpReply post(const std::string& target, const std::string& body, const HeaderList& headers = {}) const {
        return http_request(port_, "POST", target, headers, body);
    }

private:
    ServiceProcess() = default;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::uint16_t port_ = 0;
    fdn::test::ReservedPort reserved_;
    std::string root_;
};

}  // namespace rediru::testing
