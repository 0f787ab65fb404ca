#pragma once
// Outbound HTTP clients of the service with their time-outs.
#include <chrono>
#include <expected>

#include "foundation/http_client.hpp"
#include "foundation/http_server.hpp"

namespace rediru {

// Settings of an outbound HTTP client: a total time-out per request (connecting included, until
// the whole reply body is read), everything else at the client's defaults.
struct OutboundClient {
    std::chrono::milliseconds total_timeout;

    // Sends with this client's total time-out, on the blocking pool so no I/O thread waits for it.
    fdn::http::Task<std::expected<fdn::HttpResponse, fdn::HttpError>> send(fdn::HttpRequest request) const;
};

}  // namespace rediru
