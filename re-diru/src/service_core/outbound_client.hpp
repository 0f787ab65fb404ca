#pragma once
// Outbound HTTP clients of the service with their time-outs. A failure of the HTTP client becomes
// an Error here, its kind kept as the code.
#include <chrono>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "foundation/http_client.hpp"
#include "foundation/http_server.hpp"
#include "foundation/outbound.hpp"

namespace rediru {

// Codes of outbound failures, one per kind of the HTTP client's failures.
inline constexpr std::string_view kOutboundInvalidRequest = "OUTBOUND_INVALID_REQUEST";  // refused before sending
inline constexpr std::string_view kOutboundConnect = "OUTBOUND_CONNECT";                 // name or connection
inline constexpr std::string_view kOutboundTimeout = "OUTBOUND_TIMEOUT";                 // a time-out ran out
inline constexpr std::string_view kOutboundTooLarge = "OUTBOUND_TOO_LARGE";              // body above the bound
inline constexpr std::string_view kOutboundTransport = "OUTBOUND_TRANSPORT";             // anything else

// The HTTP client's failure as an Error: its text, and its kind as the code.
fdn::Error outbound_error(const fdn::HttpError& error);

// Settings of an outbound HTTP client: a total time-out per request (connecting included, until
// the whole reply body is read), everything else at the client's defaults.
struct OutboundClient {
    std::chrono::milliseconds total_timeout;

    // Sends with this client's total time-out, on the runtime's outbound pool, so that neither an
    // I/O thread nor the file and git work of the blocking pool waits for it; a loopback peer that
    // refuses the connection is known at once, without the pool. Once the runtime is stopping: the
    // 503 "runtime_stopping" failure, nothing sent.
    fdn::http::Task<fdn::Result<fdn::HttpResponse>> send(fdn::HttpRequest request) const;

    // The same, with the HTTP client's own answer handed whole to `read` (its failure with its kind,
    // and the status, headers and body part that arrived before it), for callers that word each
    // kind of failure themselves. `read` returns a T or a Result<T>; it runs on the outbound pool,
    // or on the calling thread for a refused loopback connection, and must not block. Gives the
    // Result<T>, or once the runtime is stopping the stopping failure, nothing sent.
    template <class Read>
    auto exchange(fdn::HttpRequest request, Read read) const {
        request.total_timeout = total_timeout;
        return fdn::http::exchange_outbound(std::move(request), std::move(read));
    }
};

}  // namespace rediru
