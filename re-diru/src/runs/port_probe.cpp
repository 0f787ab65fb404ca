/*
 * Finds the state of a local port in stages, each of which may end the probe: no port, the
 * service's own port, a TCP connect, and an HTTP request when there is a URL. probe_port_task runs
 * this for a service's two ports in turn and holds the shared client in its own frame, which keeps
 * the reference given to probe_listening_port valid across suspensions.
 */
#include "runs/port_probe.hpp"

#include <chrono>

#include "runs/connect.hpp"

namespace rediru {

using fdn::json::Value;

fdn::http::Task<Value> probe_listening_port(ProbeTarget target, const OutboundClient& probe_client,
                                            std::uint16_t own_port) {
    if (!target.port) co_return Value();
    const std::uint16_t port = *target.port;
    // re-diru never connects to itself while it builds an answer.
    if (port == own_port) co_return Value::object().set("port", port).set("self", true).set("status", "up");

    auto connected = co_await connect_tcp(std::string(kProbeHost), port, kPortProbeDeadline);
    if (!connected) co_return Value::object().set("port", port).set("status", "down");
    if (!target.url) co_return Value::object().set("port", port).set("status", "listening");

    fdn::HttpRequest request;
    request.url = std::move(*target.url);
    request.head_only = true;
    auto answer = co_await probe_client.send(std::move(request));
    if (!answer) co_return Value::object().set("port", port).set("status", "listening-unresponsive");
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(answer->head_elapsed).count();
    // Whatever HTTP status came back counts as "up", so a 500 is "up" with `httpStatus` 500. A
    // negative latency is set to 0 first, since the unsigned cast would turn -1 into a huge
    // number.
    co_return Value::object()
        .set("httpStatus", static_cast<std::uint64_t>(answer->status))
        .set("latencyMs", static_cast<std::uint64_t>(latency < 0 ? 0 : latency))
        .set("port", port)
        .set("status", "up");
}

fdn::http::Task<PortProbePair> probe_port_task(std::size_t index, ProbeTarget real, ProbeTarget dev,
                                               std::shared_ptr<const OutboundClient> probe_client,
                                               std::uint16_t own_port) {
    PortProbePair pair;
    pair.index = index;
    pair.real = co_await probe_listening_port(std::move(real), *probe_client, own_port);
    pair.dev = co_await probe_listening_port(std::move(dev), *probe_client, own_port);
    co_return pair;
}

}  // namespace rediru
