/*
 * Sends one authorised request to the local runtime's facade and sorts the result by what the
 * caller may do next. The public call functions differ only in how the body text arrives; both go
 * through `send_to_facade`, which checks configuration and route before building the request, and
 * `read_facade_reply`, which turns the transport result into an answer or a coded error. A failure
 * known to precede sending carries `kFacadeUnavailable`, which `nothing_sent` tests for; a failure
 * after possible dispatch is marked indeterminate. Keeping those two apart is what lets a caller
 * decide whether its written intent can be taken back.
 */
#include "agent_runtime/facade_client.hpp"

#include <cerrno>

#include "agent_runtime/runtime_codecs/facade_headers.hpp"
#include "foundation/crash_point.hpp"
#include "service_core/replies.hpp"

namespace rediru::capability {

namespace {

constexpr std::string_view kFacadePrefix = "/api/rovoze/runtime/";
constexpr std::string_view kResultUnknown = "AGENT_RUNTIME_RESULT_UNKNOWN";

fdn::Error unavailable() {
    return fdn::Error("the local Runtime facade could not be reached; nothing was sent", 503,
                      std::string(kFacadeUnavailable));
}

fdn::Error unknown(std::string message) { return indeterminate(kResultUnknown, fdn::Error(std::move(message))); }

}  // namespace

// Replaces whatever code the cause had, so an error re-coded here satisfies `nothing_sent` only if
// `code` is `kFacadeUnavailable`.
fdn::Error runtime_error(int status, std::string_view code, fdn::Error cause) {
    return std::move(cause).with_status(status, std::string(code));
}

fdn::Error indeterminate(std::string_view code, fdn::Error cause) {
    return runtime_error(502, code, std::move(cause)).with_header(std::string(kOutcomeHeader), "indeterminate");
}

fdn::http::Response runtime_error_reply(int status, std::string_view code, std::string message) {
    return capability_error_reply(fdn::Error(std::move(message), status, std::string(code)));
}

fdn::http::Response indeterminate_error(std::string_view code, std::string message) {
    return capability_error_reply(indeterminate(code, fdn::Error(std::move(message))));
}

// Judges by the code alone, not by status or text, so that code must stay reserved for failures
// where no request went out.
bool nothing_sent(const fdn::Error& failure) { return failure.code == kFacadeUnavailable; }

fdn::http::Response facade_unavailable_reply() { return capability_error_reply(unavailable()); }

fdn::Error facade_transport_failed() {
    return unknown("the local Runtime transport failed after dispatch; verify the same command receipt before any retry");
}

namespace {

// The facade's reply read: its status with its envelope, or the failure as the bridge words it.
FacadeOutcome read_facade_reply(std::expected<fdn::HttpResponse, fdn::HttpError> sent) {
    if (!sent) {
        // The order of these tests matters: descriptor exhaustion is recognised by errno before
        // the kind is looked at, and whatever no test proves unsent ends as indeterminate.
        const auto kind = sent.error().kind;
        // Short of descriptors for libcurl or for the connection: nothing went out, and the cause is told.
        if ((sent.error().os_errno == EMFILE || sent.error().os_errno == ENFILE) && !sent.error().received)
            return fdn::fail(fdn::Error::context(unavailable().text, sent.error().error())
                                 .with_status(503, std::string(kFacadeUnavailable)));
        if (kind == fdn::HttpError::Kind::connect || kind == fdn::HttpError::Kind::invalid_request)
            return fdn::fail(unavailable());
        // Part of a reply proves the facade was reached, so the command may have acted.
        if (sent.error().received)
            return fdn::fail(unknown(
                "the local Runtime response became unreadable; verify the same command receipt before any retry"));
        return fdn::fail(facade_transport_failed());
    }
    // The envelope is decoded whatever the status: a 409 with a well-formed envelope comes back as
    // an answer, while a 200 without one is an indeterminate failure.
    auto envelope = decode_agent_runtime_envelope(sent->body);
    if (!envelope)
        return fdn::fail(unknown("the local Runtime returned a non-contract response; verify before any retry"));
    return FacadeAnswer{static_cast<std::uint16_t>(sent->status), std::move(*envelope)};
}

// One request to the facade: the checks that send nothing, then the bounded exchange and the
// envelope read from the reply.
fdn::http::Task<FacadeOutcome> send_to_facade(const RuntimeFacadeConfig& config, std::string method, std::string path,
                                              std::optional<std::string> json_text) {
    // With both settings bad, the text told is the origin's, since the loader records that one
    // first.
    if (!config.origin)
        co_return fdn::fail(fdn::Error(config.failure.value_or("Tessery facade URL is unavailable"), 503,
                                       "AGENT_RUNTIME_FACADE_UNCONFIGURED"));
    if (!config.bearer)
        co_return fdn::fail(fdn::Error(config.failure.value_or("Tessery facade bearer is unavailable"), 503,
                                       "AGENT_RUNTIME_FACADE_UNCONFIGURED"));
    // The prefix alone is not enough: "/api/rovoze/runtime/../x" starts correctly yet could
    // resolve outside the fixed routes.
    if (!path.starts_with(kFacadePrefix) || path.find("://") != std::string::npos ||
        path.find("..") != std::string::npos || path.find('\\') != std::string::npos)
        co_return fdn::fail("RE-Diru refused a non-canonical Tessery facade route", 500,
                            "AGENT_RUNTIME_FIXED_ROUTE_INVALID");

    fdn::HttpRequest request;
    request.method = std::move(method);
    // Plain joining works because the loaded origin ends at its port and the checked path starts
    // with "/".
    request.url = *config.origin + path;
    set_request_header(request, "Authorization", "Bearer " + *config.bearer);
    set_caller_header(request);
    if (json_text) {
        set_request_header(request, "Content-Type", "application/json");
        request.body = std::move(*json_text);
    }
    request.connect_timeout = kFacadeConnectTimeout;
    request.max_response_bytes = kFacadeReplyBound;
    // Following a redirect would make a second request, to a target the route check never saw.
    request.follow_redirects = false;
    // The facade is on the loopback interface: a proxy would only be a detour that could re-send.
    request.proxy = std::string();

    const OutboundClient client{config.timeout};
    auto answered = co_await client.exchange(std::move(request), read_facade_reply);
    // Refused by the stopping runtime: nothing left.
    if (!answered && fdn::http::is_runtime_stopping(answered.error())) co_return fdn::fail(unavailable());
    co_return answered;
}

}  // namespace

fdn::http::Task<FacadeOutcome> call_runtime_facade(const RuntimeFacadeConfig& config, std::string method,
                                                   std::string path, std::optional<fdn::json::Value> body) {
    std::optional<std::string> text;
    if (body) text = fdn::json::to_compact(*body);
    // Frees the parsed tree before the wait, so only its text is held during the exchange.
    body.reset();
    auto outcome = co_await send_to_facade(config, std::move(method), std::move(path), std::move(text));
    // The facade has the command (or not), the state does not yet say what it answered.
    fdn::crash_point("agent-runtime.facade.answered");
    co_return outcome;
}

fdn::http::Task<FacadeOutcome> call_runtime_facade_text(const RuntimeFacadeConfig& config, std::string method,
                                                        std::string path, std::string json_text) {
    // The text always becomes a present body, so even an empty string is sent with the JSON
    // content type.
    auto outcome = co_await send_to_facade(config, std::move(method), std::move(path), std::move(json_text));
    fdn::crash_point("agent-runtime.facade.answered");
    co_return outcome;
}

}  // namespace rediru::capability
