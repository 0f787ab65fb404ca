#include "sharing/gateway_client.hpp"

#include "foundation/utf8.hpp"
#include "sharing/sharing_helpers.hpp"

namespace lwcore {

std::string gateway_url(std::uint16_t port, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

fdn::HttpRequest gateway_get(std::uint16_t port, std::string_view path, const std::string& token,
                             std::chrono::milliseconds limit) {
    fdn::HttpRequest request;
    request.url = gateway_url(port, path);
    // A caller may add to this list afterwards; request_panel_ticket puts its content type in
    // front of the token.
    request.headers = {{"x-device-token", token}};
    request.connect_timeout = limit;
    request.total_timeout = limit;
    request.max_response_bytes = kGatewayReplyLimit;
    request.follow_redirects = false;
    return request;
}

std::string reply_text(std::string_view body, std::string_view token) {
    if (!fdn::is_valid_utf8(body)) return {};
    return redact_secret(std::string(body), token);
}

}  // namespace lwcore
