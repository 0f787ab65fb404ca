#pragma once
// What the supervisor learns of a pack service from outside: whether anything accepts connections on
// its loopback port, and whether the service there answers its health route as the manifest expects.
// Every probe goes to 127.0.0.1 and is bounded in time; none fails: a transport error is an answer.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "foundation/process.hpp"
#include "records/runtime_manifest.hpp"

namespace lwcore {

struct HealthProbe {
    bool healthy = false;
    std::optional<std::string> observed_version;
};

// A TCP connection to 127.0.0.1:<port> accepted within 0.3 s (closed at once).
bool probe_local_port(std::uint16_t port);
HealthProbe probe_service_health(const PackSpec& pack, std::uint16_t port);
// Without `healthExpect` only the status (200) counts and the body is not read.
bool check_service_health(const PackSpec& pack, std::uint16_t port);

// JSON equality where integers equal only integers and floating-point numbers only floating-point
// numbers, and objects compare without regard to member order.
bool json_values_equal(const fdn::json::Value& a, const fdn::json::Value& b);

// Waits until the freshly started service is healthy on the manifest port, for `limit` (the whole
// wait; 90 s unless a test scales it). Fails with "backend exited before becoming healthy (status
// exit code: N). Log: <log>" when the process ends first, or "backend did not become healthy on :P
// within 90s. Log: <log>".
fdn::Result<void> wait_for_service_health(const PackSpec& pack, fdn::ChildProcess& process,
                                          const std::filesystem::path& log_file, std::chrono::milliseconds limit);

}  // namespace lwcore
