/*
 * Sends requests through exchange() and turns a client failure into an Error whose code keeps the
 * kind of failure, so callers can tell a time-out from a refused connection without reading the
 * text.
 */
#include "service_core/outbound_client.hpp"

namespace rediru {

fdn::Error outbound_error(const fdn::HttpError& error) {
    std::string_view code = kOutboundTransport;
    switch (error.kind) {
        case fdn::HttpError::Kind::invalid_request: code = kOutboundInvalidRequest; break;
        case fdn::HttpError::Kind::connect: code = kOutboundConnect; break;
        case fdn::HttpError::Kind::timeout: code = kOutboundTimeout; break;
        case fdn::HttpError::Kind::too_large: code = kOutboundTooLarge; break;
        case fdn::HttpError::Kind::transport: code = kOutboundTransport; break;
    }
    // Status 0 is not 503, so is_service_shortage does not take an outbound failure for the
    // service's own shortage.
    return fdn::Error(error.text, 0, std::string(code));
}

fdn::http::Task<fdn::Result<fdn::HttpResponse>> OutboundClient::send(fdn::HttpRequest request) const {
    return exchange(std::move(request),
                    [](std::expected<fdn::HttpResponse, fdn::HttpError> reply) -> fdn::Result<fdn::HttpResponse> {
                        if (!reply) return fdn::fail(outbound_error(reply.error()));
                        return std::move(*reply);
                    });
}

}  // namespace rediru
