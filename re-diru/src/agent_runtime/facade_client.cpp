#include "agent_runtime/facade_client.hpp"

#include "agent_runtime/runtime_codecs/facade_headers.hpp"
#include "service_core/replies.hpp"

namespace rediru::capability {

namespace {

constexpr std::string_view kFacadePrefix = "/api/rovoze/runtime/";
constexpr std::string_view kResultUnknown = "AGENT_RUNTIME_RESULT_UNKNOWN";

FacadeRefusal refused(fdn::http::Response reply, bool nothing_sent = false) {
    return FacadeRefusal{std::move(reply), nothing_sent};
}

fdn::http::Response transport_failed() {
    return indeterminate_error(
        kResultUnknown,
        "the local Runtime transport failed after dispatch; verify the same command receipt before any retry");
}

}  // namespace

fdn::http::Response runtime_error_reply(int status, std::string_view code, std::string message) {
    return capability_error_reply(fdn::Error(std::move(message), status, std::string(code)));
}

fdn::http::Response indeterminate_error(std::string_view code, std::string message) {
    auto reply = runtime_error_reply(502, code, std::move(message));
    insert_static_header(reply.headers, kOutcomeHeader, "indeterminate");
    return reply;
}

fdn::http::Response facade_unavailable_reply() {
    return runtime_error_reply(503, "AGENT_RUNTIME_FACADE_UNAVAILABLE",
                               "the local Runtime facade could not be reached; nothing was sent");
}

namespace {

// One request to the facade: the checks that send nothing, then the bounded exchange and the
// envelope read from the reply.
fdn::http::Task<FacadeOutcome> send_to_facade(const RuntimeFacadeConfig& config, std::string method, std::string path,
                                              std::optional<std::string> json_text) {
    if (!config.origin)
        co_return refused(runtime_error_reply(503, "AGENT_RUNTIME_FACADE_UNCONFIGURED",
                                              config.failure.value_or("Tessery facade URL is unavailable")));
    if (!config.bearer)
        co_return refused(runtime_error_reply(503, "AGENT_RUNTIME_FACADE_UNCONFIGURED",
                                              config.failure.value_or("Tessery facade bearer is unavailable")));
    if (!path.starts_with(kFacadePrefix) || path.find("://") != std::string::npos ||
        path.find("..") != std::string::npos || path.find('\\') != std::string::npos)
        co_return refused(runtime_error_reply(500, "AGENT_RUNTIME_FIXED_ROUTE_INVALID",
                                              "RE-Diru refused a non-canonical Tessery facade route"));

    fdn::HttpRequest request;
    request.method = std::move(method);
    request.url = *config.origin + path;
    set_request_header(request, "Authorization", "Bearer " + *config.bearer);
    set_caller_header(request);
    if (json_text) {
        set_request_header(request, "Content-Type", "application/json");
        request.body = std::move(*json_text);
    }
    request.connect_timeout = kFacadeConnectTimeout;
    request.max_response_bytes = kFacadeReplyBound;
    request.follow_redirects = false;
    // The facade is on the loopback interface: a proxy would only be a detour that could re-send.
    request.proxy = std::string();

    const OutboundClient client{config.timeout};
    auto exchanged = co_await client.exchange(std::move(request));
    if (!exchanged) co_return refused(transport_failed(), true);
    auto& sent = *exchanged;
    if (!sent) {
        const auto kind = sent.error().kind;
        if (kind == fdn::HttpError::Kind::connect || kind == fdn::HttpError::Kind::invalid_request)
            co_return refused(transport_failed(), true);
        if (sent.error().received)
            co_return refused(indeterminate_error(kResultUnknown,
                                                  "the local Runtime response became unreadable; verify the same "
                                                  "command receipt before any retry"));
        co_return refused(transport_failed());
    }
    auto envelope = decode_agent_runtime_envelope(sent->body);
    if (!envelope)
        co_return refused(
            indeterminate_error(kResultUnknown, "the local Runtime returned a non-contract response; verify before any retry"));
    co_return FacadeAnswer{static_cast<std::uint16_t>(sent->status), std::move(*envelope)};
}

}  // namespace

fdn::http::Task<FacadeOutcome> call_runtime_facade(const RuntimeFacadeConfig& config, std::string method,
                                                   std::string path, std::optional<fdn::json::Value> body) {
    std::optional<std::string> text;
    if (body) text = fdn::json::to_compact(*body);
    body.reset();
    co_return co_await send_to_facade(config, std::move(method), std::move(path), std::move(text));
}

fdn::http::Task<FacadeOutcome> call_runtime_facade_text(const RuntimeFacadeConfig& config, std::string method,
                                                        std::string path, std::string json_text) {
    co_return co_await send_to_facade(config, std::move(method), std::move(path), std::move(json_text));
}

}  // namespace rediru::capability
