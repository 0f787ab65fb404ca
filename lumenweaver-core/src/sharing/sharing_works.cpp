/*
 * Sends authenticated requests to the local gateway for the desktop commands. A request first
 * loads the worker session and takes its device token, so without a signed-in worker nothing goes
 * out. The port is read from the environment on each request, and an HTTP error status becomes a
 * failure just as a broken connection does.
 */
#include "sharing/sharing_works.hpp"

#include "foundation/http_client.hpp"
#include "foundation/text.hpp"
#include "sharing/gateway_client.hpp"
#include "sharing/sharing_helpers.hpp"
#include "sharing/sharing_status.hpp"
#include "sharing/worker_session.hpp"

namespace lwcore {

// One leading plus sign is accepted, so "+8080" gives 8080, while "80a" and "70000" both fall back
// to 9209.
std::uint16_t gateway_port(const platform::Environment& env) {
    constexpr std::uint16_t kDefault = 9209;
    const std::string text = env.text("ROVOZE_GATEWAY_PORT").value_or("");
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return kDefault;
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return kDefault;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps port at 65535 or less before the next step, so the
        // multiplication cannot overflow 32 bits and a long run of digits cannot wrap back into
        // range.
        if (port > 0xFFFF) return kDefault;
    }
    return static_cast<std::uint16_t>(port);
}

SharingResult build_sharing_status(const SessionBrokerHandle* broker, const platform::Environment& env) {
    return build_sharing_status(broker, env, SharingStatusSeams{});
}
SharingResult gateway_request(const platform::Environment& env, std::string_view method, std::string_view path,
                              const std::optional<fdn::json::Value>& body) {
    const fdn::json::Value session = TRY(load_worker_session(env));
    const auto token = device_token(session);
    if (!token) return fdn::fail(std::string(kNoDeviceToken));
    fdn::HttpRequest request = gateway_get(gateway_port(env), path, *token, std::chrono::seconds(5));
    if (!fdn::iequals(method, "get")) {
        request.method = fdn::iequals(method, "put") ? "PUT" : "POST";
        request.headers.emplace_back("content-type", "application/json");
        request.body = body ? fdn::json::to_compact(*body) : "{}";
        request.connect_timeout = request.total_timeout = std::chrono::seconds(8);
    }
    auto reply = fdn::http_request(request);
    // The token is passed along so that it can be taken out of the error text before that text
    // reaches the caller.
    if (!reply) return fdn::fail(fdn::Error::context("gateway unreachable", fdn::Error::redacted(reply.error().error(), *token)));
    if (reply->status >= 400)
        return fdn::fail("gateway HTTP " + std::to_string(reply->status) + ": " + reply_text(reply->body, *token));
    auto value = fdn::json::parse_in_text_order(reply->body);
    if (!value) return fdn::fail(fdn::Error::context("gateway unreadable", value.error()));
    return std::move(*value);
}

}  // namespace lwcore
