#pragma once
// The shared state of the service's router. Start-up builds it once; every handler gets its own
// copy, which shares the reference-counted parts, so copying stays cheap.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>

#include "foundation/http_client.hpp"
#include "foundation/http_server.hpp"

#include "main/host_profile.hpp"
#include "runs/supervised_run.hpp"
#include "workspace/startup.hpp"

namespace rediru {

// Settings of an outbound HTTP client: a total time-out per request (connecting included, until
// the whole reply body is read), everything else at the client's defaults.
struct OutboundClient {
    std::chrono::milliseconds total_timeout;

    // Sends with this client's total time-out, on the blocking pool so no I/O thread waits for it.
    fdn::http::Task<std::expected<fdn::HttpResponse, fdn::HttpError>> send(fdn::HttpRequest request) const;
};

struct BaseState {
    std::shared_ptr<const HostProfile> host_profile;
    std::shared_ptr<const OutboundClient> http_client;   // 5 s per request
    std::shared_ptr<const OutboundClient> probe_client;  // 1.2 s per request, for short probes
    std::uint16_t port = 0;
    std::shared_ptr<SupervisedRuns> supervised_runs;
    std::shared_ptr<SharedMountState> mount_state;
    // The capability authority and the agent runtime's facade settings join here when those
    // subsystems land.
};

}  // namespace rediru
