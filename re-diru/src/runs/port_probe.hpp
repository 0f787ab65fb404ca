#pragma once
// The apps overview's port board: whether something listens on a local service's port, and when the
// service has an HTTP address, whether it answers HTTP there and how fast. One task per service
// probes its real port and then its dev port; the overview starts all of them at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/executors.hpp"
#include "foundation/json.hpp"
#include "service_core/outbound_client.hpp"

namespace rediru {

// The loopback address every probe connects to, whatever host the probe URL names.
inline constexpr std::string_view kProbeHost = "127.0.0.1";

struct ProbeTarget {
    std::optional<std::uint16_t> port;
    std::optional<std::string> url;  // the HTTP address to GET once the port accepts connections
};

// The JSON answer of one port: null without a port; else an object of `httpStatus` and `latencyMs`
// (answered GET only), `port`, `self` (own port only) and `status`: "up", "down", "listening" or
// "listening-unresponsive". Never a failure.
fdn::http::Task<fdn::json::Value> probe_listening_port(ProbeTarget target, const OutboundClient& probe_client,
                                                       std::uint16_t own_port);

struct PortProbePair {
    fdn::json::Value real;
    std::size_t index = 0;  // the service's position, handed back unchanged
    fdn::json::Value dev;
};

// Probes `real`, then `dev` once the first has ended.
fdn::http::Task<PortProbePair> probe_port_task(std::size_t index, ProbeTarget real, ProbeTarget dev,
                                               std::shared_ptr<const OutboundClient> probe_client,
                                               std::uint16_t own_port);

}  // namespace rediru
