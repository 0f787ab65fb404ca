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
    return fdn::Error(error.text, 0, std::string(code));
}

fdn::http::Task<fdn::Result<std::expected<fdn::HttpResponse, fdn::HttpError>>> OutboundClient::exchange(
    fdn::HttpRequest request) const {
    request.total_timeout = total_timeout;
    co_return co_await fdn::http::run_outbound([&request] { return fdn::http_request(request); });
}

fdn::http::Task<fdn::Result<fdn::HttpResponse>> OutboundClient::send(fdn::HttpRequest request) const {
    auto sent = co_await exchange(std::move(request));
    if (!sent) co_return fdn::fail(std::move(sent.error()));  // refused: the runtime is stopping
    auto& reply = *sent;
    if (!reply) co_return fdn::fail(outbound_error(reply.error()));
    co_return std::move(*reply);
}

}  // namespace rediru
