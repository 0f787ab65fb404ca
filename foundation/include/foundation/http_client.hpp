#pragma once
// A blocking HTTP/1.1 client (libcurl, loaded with the first request) for the programs' own outgoing
// requests. Blocking: coroutines call it through fdn::http::run_outbound (executors.hpp), never on an
// I/O thread. Without libcurl on the system every request fails with a transport error that says so.
//
// Proxies come from the environment the way curl reads them (http_proxy, HTTPS_PROXY, ALL_PROXY, with
// NO_PROXY / no_proxy for exceptions); requests to loopback hosts (localhost, 127.0.0.0/8, ::1) never
// go through a proxy.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.hpp"

namespace fdn {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // http:// or https:// only
    // Sent as given, in order. Names must be HTTP tokens; values must hold no control bytes but tab.
    HttpHeaders headers;
    std::string body;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{30'000};
    // A response body longer than this fails the request (its first max_response_bytes are kept in
    // the error's `received`).
    std::size_t max_response_bytes = 16 * 1024 * 1024;
    bool follow_redirects = false;
    // "host:port:address" entries that replace name resolution (curl's --resolve), e.g. for test peers.
    std::vector<std::string> resolve;
};

struct HttpResponse {
    int status = 0;
    // The final response's headers, names as received.
    HttpHeaders headers;
    std::string body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpError {
    enum class Kind {
        invalid_request,  // refused before anything was sent (URL, method, header names or values)
        connect,          // name resolution or connection failed
        timeout,          // the connect or total time ran out
        too_large,        // the response body exceeded max_response_bytes
        transport,        // any other failure while talking (TLS, protocol, reset)
    };
    Kind kind = Kind::transport;
    std::string text;
    // When the failure came after the status line (a body too large, stalled or cut off): the
    // status, the headers and what arrived of the body.
    std::optional<HttpResponse> received;

    Error error() const { return Error(text); }
};

std::expected<HttpResponse, HttpError> http_request(const HttpRequest& request);

}  // namespace fdn
