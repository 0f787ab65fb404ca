#pragma once
// A blocking HTTP/1.1 client (libcurl) for the programs' own outgoing requests. Blocking: coroutines
// call it through fdn::http::run_outbound (executors.hpp), never on an I/O thread. libcurl is loaded
// by the first request (a program that sends none never maps it); when it cannot be loaded, every
// request fails with a transport error saying so. connect_at_once alone never blocks.
//
// Proxies come from the environment the way curl reads them (http_proxy, HTTPS_PROXY, ALL_PROXY, with
// NO_PROXY / no_proxy for exceptions), for each hop from that hop's URL, unless the request names its
// proxy (`proxy`, or `proxy_for` for each hop); requests to loopback hosts (Url::has_loopback_host)
// never go through a proxy the environment names.
//
// Every request is sent to its URL as fdn::parse_url reads and writes it, never to the text the
// caller handed in: a host that any check judged from the reader's view is the host connected to
// ("http://127.0.0.1\@elsewhere/" goes to 127.0.0.1, with the path "/@elsewhere/"). Redirects are
// followed here, not by libcurl: each Location is resolved against the URL that named it by the same
// reader, checked, and sent as the reader writes it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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
    std::string url;  // http:// or https:// only; sent as fdn::parse_url writes it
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
    // Stop once the final response's status line and headers have arrived: the body is neither
    // waited for nor read, and the connection is closed. For probes that only ask whether a peer
    // answers HTTP and how fast.
    bool head_only = false;

    // The proxy for this request as "<protocol>://[user[:password]@]host:port" (http, socks4, socks4a,
    // socks5), or empty for a direct connection. When set, the environment's proxy variables, no-proxy
    // list included, are not read at all.
    std::optional<std::string> proxy;
    // Chooses the proxy of each hop, the first and every redirect followed, from that hop's URL (as
    // fdn::parse_url writes it, which is what is sent), in the form of `proxy` (empty: a direct
    // connection); when set, `proxy` and the environment's proxy variables are not read. A redirect
    // may lead to another host than the first URL's, one that the caller's proxy rules treat
    // otherwise (a loopback peer, a name on a no-proxy list, another scheme). A failure ends the
    // request before the hop is contacted (kind invalid_request, its text as the error's).
    std::function<Result<std::string>(std::string_view url)> proxy_for;
    // Sent as "User-Agent" in its usual place after "Host" (empty: none).
    std::string user_agent;
    // Redirects followed at most (with follow_redirects); one more fails the request. A 303, and a 301
    // or 302 after a POST, is followed with a GET without the body; Authorization and Cookie headers
    // go only to the first URL's origin. A redirect status (301, 302, 303, 307, 308) without a
    // Location fails the request (kind transport, the status and headers in `received`, no body):
    // its body is no answer to what was asked.
    long max_redirects = 10;
    // With follow_redirects: called with each redirect's absolute target (as fdn::parse_url writes it,
    // which is what is then sent) before it is followed; a target other than http or https is refused
    // without it. A text
    // returned fails the request with that text (kind invalid_request, `refused_redirect` set) and the
    // target is not contacted.
    std::function<std::optional<std::string>(std::string_view target)> redirect_check;
    // Sends "Accept-Encoding: gzip" and hands on a gzip body decoded.
    bool accept_gzip = false;
    // Fails the request (kind timeout) when no byte moves for this long: each wait for the peer's next
    // bytes (or for the request body to go out) has its own limit, however long the whole transfer
    // takes (zero: no such limit). Checked at least once a second, so it may end up to a second late.
    std::chrono::milliseconds stall_timeout{0};
    // When set, the final response's body (status below 400) is handed here in chunks of at most
    // 256 KiB as it arrives, instead of being collected; returning false ends the request as a
    // transport failure with the text "body sink refused the data".
    std::function<bool(std::string_view chunk)> body_sink;
    // Called once with the final response's status and headers when its head has arrived, before any
    // of its body (a download that reports its progress learns the announced length here).
    std::function<void(int status, const HttpHeaders& headers)> on_final_head;
    // Sends each write at once rather than gathering small writes (TCP_NODELAY).
    bool tcp_nodelay = true;
};

struct HttpResponse {
    int status = 0;
    // The final response's headers, names as received.
    HttpHeaders headers;
    std::string body;
    // From the start of the request (name resolution and connecting included) until the final
    // response's status line and headers had arrived.
    std::chrono::nanoseconds head_elapsed{0};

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
    // The redirect target that the request's redirect_check refused.
    std::optional<std::string> refused_redirect;
    // Finer than `kind`, for callers that name the failure to their own users.
    enum class Cause {
        other,
        bad_url,             // the URL cannot be read
        unsupported_scheme,  // neither http nor https
        name_resolution,     // the host (or the proxy) name did not resolve
        connection,          // no connection to the resolved address
        bad_status_line,     // the reply's first line is no HTTP status line
        bad_header,          // a header of the reply cannot be read
        io,                  // reading or writing failed, timed out or ended early
    };
    Cause cause = Cause::other;
    // The system's error number behind a failed connection or transfer (ECONNREFUSED, ...), or
    // behind a libcurl that could not be loaded for want of descriptors (EMFILE, ENFILE: the next
    // request tries again); 0 when there was none.
    int os_errno = 0;

    Error error() const { return Error(text); }
};

std::expected<HttpResponse, HttpError> http_request(const HttpRequest& request);

// A TCP connection to a request's peer, opened by connect_at_once before the request is sent, and
// closed with this object unless a request took it. Move-only.
class PeerConnection {
public:
    PeerConnection() = default;
    PeerConnection(PeerConnection&& other) noexcept;
    PeerConnection& operator=(PeerConnection&& other) noexcept;
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;
    ~PeerConnection();

    explicit operator bool() const { return fd_ >= 0; }

private:
    friend struct PeerConnectionAccess;
    int fd_ = -1;
    std::uint32_t address_ = 0;  // IPv4, host byte order
    std::uint16_t port_ = 0;
    std::chrono::steady_clock::duration connecting_{};  // how long the connection took to make
};

// What connect_at_once found out without waiting.
struct EarlyConnect {
    // The peer refused the connection: the failure http_request gives for that refusal (kind connect,
    // cause connection, os_errno ECONNREFUSED, the same text).
    std::optional<HttpError> refused;
    // The connection is made: hand it to http_request with the same request.
    PeerConnection connection;
};

// Connects to the request's peer without waiting for it, when the request goes straight to an IPv4
// loopback address: an http URL whose host is a 127.x.x.x literal, as fdn::parse_url reads
// it, with no proxy (or the empty one) and no resolve entries, and a method and headers that
// http_request accepts. A loopback peer answers a connection attempt within the call that makes it,
// so a service that is not running is known at once, on any thread (an I/O thread included), without
// handing the request to a pool. The peer sees the one connection the request then uses.
// Neither field is set for any other request, and when the attempt ends otherwise (not yet answered,
// or another error): nothing has reached the peer then, and http_request connects as usual.
EarlyConnect connect_at_once(const HttpRequest& request);

// http_request over `connection`, which connect_at_once opened for the same request; it is closed
// when the request ends. The response's head_elapsed counts the time the connection took as well.
std::expected<HttpResponse, HttpError> http_request(const HttpRequest& request, PeerConnection connection);

// The cause of a failed libcurl transfer from its result code, and whether a status line had been
// received before it failed (libcurl reports an unreadable status line and an unreadable header with
// the same code).
HttpError::Cause http_failure_cause(int curl_code, bool status_line_received);

}  // namespace fdn
