#include "service_core/outbound_client.hpp"

namespace rediru {

fdn::http::Task<std::expected<fdn::HttpResponse, fdn::HttpError>> OutboundClient::send(fdn::HttpRequest request) const {
    request.total_timeout = total_timeout;
    co_return co_await fdn::http::run_blocking([&request] { return fdn::http_request(request); });
}

}  // namespace rediru
