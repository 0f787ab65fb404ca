/*
 * Checks each request before its handler runs and answers a refused one with 403 without calling
 * the next step. The first check looks at the request's loopback headers, in a narrower form for
 * the page itself. Requests that pass it and may change state then go through a second check of
 * the headers a browser adds.
 */
#include "service_core/loopback_guard.hpp"

#include <string>
#include <string_view>

#include "foundation/text.hpp"
#include "foundation/utf8.hpp"
#include "service_core/replies.hpp"

namespace rediru {

namespace {

// Only GET and HEAD of exactly "/" get the narrower check; a POST to "/" goes through both full
// checks.
bool is_page_request(const fdn::http::Request& req) {
    return (req.method == "GET" || req.method == "HEAD") && req.path == "/";
}

bool changes_state(const fdn::http::Request& req) { return req.method != "GET" && req.method != "HEAD"; }

bool is_own_origin(std::string_view origin, std::uint16_t own_port) {
    // An origin leaves out the scheme's default port.
    const std::string port = own_port == 80 ? std::string() : ":" + std::to_string(own_port);
    for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"})
        if (origin == "http://" + std::string(host) + port) return true;
    return false;
}

// Why a browser may not make this request that changes state; empty when it may, or when no
// browser sent it.
std::optional<std::string> browser_sender_refusal(const fdn::http::Request& req, std::uint16_t own_port) {
    std::optional<std::string_view> origin, site;
    bool marked = false;
    for (auto& [name, value] : req.headers.items()) {
        if (fdn::iequals(name, "origin")) {
            if (!origin) origin = value;
            marked = true;
        } else if (name.size() >= 10 && fdn::iequals(name.substr(0, 10), "sec-fetch-")) {
            if (!site && fdn::iequals(name, "sec-fetch-site")) site = value;
            // Any Sec-Fetch-* header marks the sender as a browser, though only the value of
            // Sec-Fetch-Site is judged. A POST with just Sec-Fetch-Mode is therefore refused for
            // its missing Origin.
            marked = true;
        }
    }
    if (!marked) return std::nullopt;
    if (!origin)
        return std::string("request refused: a browser request that changes state must come from re-diru's own page");
    if (!is_own_origin(*origin, own_port))
        return "request refused: Origin `" + fdn::utf8_lossy(*origin) +
               "` is not re-diru's own origin, and only its own page may change state";
    if (site && *site != "same-origin" && *site != "none")
        return "request refused: Sec-Fetch-Site `" + fdn::utf8_lossy(*site) +
               "` is not served for a request that changes state";
    return std::nullopt;
}

}  // namespace

fdn::http::Middleware loopback_guard(std::uint16_t own_port) {
    // own_port lives in the closure, not in the coroutine's frame, so the middleware must stay
    // alive while a request is running through it.
    return [own_port](fdn::http::Request& req, fdn::http::Next next) -> fdn::http::Task<fdn::http::Response> {
        auto refusal = is_page_request(req) ? fdn::http::loopback_host_refusal(req) : fdn::http::loopback_refusal(req);
        // Runs only when the first check passed, so an earlier refusal keeps its own text.
        if (!refusal && changes_state(req)) refusal = browser_sender_refusal(req, own_port);
        if (refusal) co_return error_reply(fdn::Error(std::move(*refusal), 403));
        co_return co_await next(req);
    };
}

fdn::http::Headers browser_reply_headers() {
    fdn::http::Headers headers;
    headers.add("X-Content-Type-Options", "nosniff");
    headers.add("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    return headers;
}

}  // namespace rediru
