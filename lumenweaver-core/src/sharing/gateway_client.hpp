#pragma once
// What every request to the local gateway shares: its address on the loopback interface, the
// device-token header, and how a reply's body is shown in an error text.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/http_client.hpp"

namespace lwcore {

// "http://127.0.0.1:{port}{path}", the path as the caller gives it.
std::string gateway_url(std::uint16_t port, std::string_view path);

// A GET to the gateway carrying the device token, bounded by `limit` for the whole exchange; no
// redirect is followed.
fdn::HttpRequest gateway_get(std::uint16_t port, std::string_view path, const std::string& token,
                             std::chrono::milliseconds limit);

// A reply body as text for an error message: the bytes when they are UTF-8, else the empty text; the
// device token, should the peer echo it, as "[REDACTED]".
std::string reply_text(std::string_view body, std::string_view token);

// A gateway reply is a small document; a longer one is refused rather than held.
inline constexpr std::size_t kGatewayReplyLimit = 4 * 1024 * 1024;

}  // namespace lwcore
