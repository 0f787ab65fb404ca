#include "foundation/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "foundation/text.hpp"
#include "foundation/executors.hpp"
#include "foundation/loaded_library.hpp"
#include "foundation/url.hpp"

namespace fdn {

namespace {

using Failure = std::unexpected<HttpError>;

Failure refuse(HttpError::Kind kind, std::string text, HttpError::Cause cause = HttpError::Cause::other) {
    HttpError e{kind, std::move(text)};
    e.cause = cause;
    return Failure(std::move(e));
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (std::isalnum(c)) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

bool has_control_byte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// libcurl and the libraries it needs (two TLS stacks, Kerberos, LDAP: some thirty) would make up most
// of the start of a program that may never send a request, such as the shell's command-line words;
// it is loaded by the first request. libcurl.so.4 is the name of its stable interface.
//
// Every libcurl function the client calls, without its "curl_" prefix: the table's member `name` is
// bound to curl_<name>.
#define FDN_CURL_FUNCTIONS(X)                                                                               \
    X(global_init) X(easy_init) X(easy_setopt) X(easy_perform) X(easy_getinfo) X(easy_strerror)             \
    X(easy_cleanup) X(slist_append) X(slist_free_all)

struct Curl {
#define FDN_CURL_MEMBER(name) decltype(&curl_##name) name = nullptr;
    FDN_CURL_FUNCTIONS(FDN_CURL_MEMBER)
#undef FDN_CURL_MEMBER
};

std::expected<Curl, std::string> load_curl() {
    auto lib = LoadedLibrary::open("libcurl.so.4");
    if (!lib) return std::unexpected(std::move(lib.error()));
    Curl c;
#define FDN_CURL_BIND(name) lib->bind(c.name, "curl_" #name);
    FDN_CURL_FUNCTIONS(FDN_CURL_BIND)
#undef FDN_CURL_BIND
    if (auto bound = lib->done(); !bound) return std::unexpected(std::move(bound.error()));
    c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
}

// Never unloaded: libcurl keeps global state from curl_global_init on, which is made once, by the
// load that succeeds.
Result<const Curl*> curl_library() {
    static LoadedTable<Curl> table;
    return table.get("cannot load libcurl: ", load_curl);
}

struct Transfer {
    std::string body;
    HttpHeaders headers;
    std::size_t limit = 0;
    bool over_limit = false;
    std::chrono::steady_clock::time_point started;
    std::chrono::nanoseconds head_elapsed{0};
    int status = 0;  // of the response whose head is arriving
    bool head_only = false;
    bool follows_redirects = false;
    bool head_done = false;  // a head_only transfer stopped after the final head
    const std::function<bool(std::string_view)>* sink = nullptr;
    const std::function<void(int, const HttpHeaders&)>* final_head = nullptr;
    bool sink_refused = false;
    // The Location of a redirect to follow: the transfer stops at the end of its head, and the next
    // request is made from the target as the URL reader resolves it.
    std::optional<std::string> redirect_location;
    // A redirect status came without a Location: the transfer stops at the end of its head.
    bool missing_location = false;
    std::chrono::steady_clock::duration stall_limit{0};
    std::chrono::steady_clock::time_point last_arrival;
    curl_off_t uploaded = 0;
    bool stalled = false;
    // The connection made ahead for this hop, if any (see open_socket).
    PeerConnection* connection = nullptr;
    // Why the system refused the last socket asked for (curl reports only that it could not connect).
    int socket_errno = 0;
};

struct CurlFree {
    const Curl* lib = nullptr;
    void operator()(CURL* c) const { lib->easy_cleanup(c); }
    void operator()(curl_slist* l) const { lib->slist_free_all(l); }
};

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t->last_arrival = std::chrono::steady_clock::now();
    if (t->sink && *t->sink && t->status < 400) {
        const bool taken = (*t->sink)(std::string_view(data, n));
        // Time the sink spent with the bytes (a consumer that is behind) is no wait for the peer.
        t->last_arrival = std::chrono::steady_clock::now();
        if (taken) return n;
        t->sink_refused = true;
        return 0;
    }
    if (t->body.size() + n > t->limit) {
        t->body.append(data, t->limit - t->body.size());
        t->over_limit = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    t->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t->last_arrival = std::chrono::steady_clock::now();
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after 100 Continue, a redirect or a proxy's CONNECT reply).
        t->headers.clear();
        auto blank = line.find(' ');
        t->status = blank == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
        return n;
    }
    if (trim(line).empty()) {
        // The end of a head. Interim (1xx) heads, and redirects about to be followed, are not final.
        const bool interim = t->status >= 100 && t->status < 200;
        if (t->follows_redirects && is_redirect(t->status)) {
            for (const auto& [name, value] : t->headers) {
                if (!iequals(name, "location")) continue;
                t->redirect_location = value;
                return 0;  // makes curl stop with CURLE_WRITE_ERROR, before the redirect's body
            }
            t->missing_location = true;
            return 0;
        }
        if (!interim) {
            t->head_elapsed = std::chrono::steady_clock::now() - t->started;
            if (t->final_head && *t->final_head) (*t->final_head)(t->status, t->headers);
            if (t->head_only) {
                t->head_done = true;
                return 0;  // makes curl stop here with CURLE_WRITE_ERROR, before any body
            }
        }
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        t->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return n;
}

// curl calls this at least once a second while a transfer runs, and after every read and write.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    // A request body still going out counts as progress: the peer answers only once it has it all.
    if (uploaded != t->uploaded) {
        t->uploaded = uploaded;
        t->last_arrival = now;
    }
    if (now - t->last_arrival < t->stall_limit) return 0;
    t->stalled = true;
    return 1;  // makes curl stop with CURLE_ABORTED_BY_CALLBACK
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

HttpError::Cause http_failure_cause(int curl_code, bool status_line_received) {
    using Cause = HttpError::Cause;
    switch (curl_code) {
        case CURLE_URL_MALFORMAT: return Cause::bad_url;
        // The scheme is checked before a transfer starts; a transfer fails this way when the reply is
        // not HTTP/1.x at all (HTTP/0.9 is refused).
        case CURLE_UNSUPPORTED_PROTOCOL: return status_line_received ? Cause::bad_header : Cause::bad_status_line;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return Cause::name_resolution;
        case CURLE_COULDNT_CONNECT: return Cause::connection;
        case CURLE_WEIRD_SERVER_REPLY: return status_line_received ? Cause::bad_header : Cause::bad_status_line;
        default: return Cause::io;
    }
}

struct PeerConnectionAccess {
    static int& fd(PeerConnection& c) { return c.fd_; }
    static std::uint32_t address(const PeerConnection& c) { return c.address_; }
    static std::uint16_t port(const PeerConnection& c) { return c.port_; }
    static std::chrono::steady_clock::duration connecting(const PeerConnection& c) { return c.connecting_; }
    static PeerConnection make(int fd, std::uint32_t address, std::uint16_t port,
                               std::chrono::steady_clock::duration connecting) {
        PeerConnection c;
        c.fd_ = fd;
        c.address_ = address;
        c.port_ = port;
        c.connecting_ = connecting;
        return c;
    }
};

PeerConnection::PeerConnection(PeerConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(other.address_), port_(other.port_), connecting_(other.connecting_) {}

PeerConnection& PeerConnection::operator=(PeerConnection&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        address_ = other.address_;
        port_ = other.port_;
        connecting_ = other.connecting_;
    }
    return *this;
}

PeerConnection::~PeerConnection() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// The failure of a request that is refused before anything is sent: its method, header names or
// header values.
std::optional<HttpError> refused_before_sending(const HttpRequest& request) {
    constexpr auto invalid = HttpError::Kind::invalid_request;
    if (!is_token(request.method)) return HttpError{invalid, "invalid HTTP method \"" + request.method + "\""};
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name)) return HttpError{invalid, "invalid HTTP header name \"" + name + "\""};
        if (has_control_byte(value)) return HttpError{invalid, "HTTP header " + name + " holds a control character"};
    }
    return std::nullopt;
}

// Opens the sockets curl asks for, as curl would, keeping why one was refused. When a connection was
// made ahead of the request, curl gets it instead of a new socket and calls connect() on it once
// more, which Linux answers with success for a socket whose own non-blocking connect has completed
// (and that nobody has asked since): the transfer goes on over it.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (PeerConnection* connection = t->connection) {
        int& fd = PeerConnectionAccess::fd(*connection);
        if (fd >= 0 && purpose == CURLSOCKTYPE_IPCXN && address->family == AF_INET &&
            address->addrlen >= sizeof(sockaddr_in)) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
            if (ntohl(in->sin_addr.s_addr) == PeerConnectionAccess::address(*connection) &&
                ntohs(in->sin_port) == PeerConnectionAccess::port(*connection))
                return std::exchange(fd, -1);  // curl closes it from here on
        }
    }
    const int opened = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (opened < 0) {
        t->socket_errno = errno;
        return CURL_SOCKET_BAD;
    }
    return opened;
}

// One request of a request's chain (the request itself, then each redirect followed).
struct Hop {
    Url url;
    std::string method;
    bool sends_body = true;
    // The request's Authorization and Cookie headers go only to the origin they were given for.
    bool same_origin = true;
};

// Headers that carry the caller's credentials for the first request's origin.
bool is_credential_header(std::string_view name) { return iequals(name, "authorization") || iequals(name, "cookie"); }

std::optional<std::string> redirect_scheme_refusal(const Url& target) {
    if (target.scheme() == "http" || target.scheme() == "https") return std::nullopt;
    return "unsupported redirect target scheme in \"" + target.serialize() + "\"";
}

// The proxy of a hop to `url`: the one the request's chooser picks for it, else the request's own
// (none: curl reads the environment's proxy variables for the URL).
std::expected<std::optional<std::string>, HttpError> hop_proxy(const HttpRequest& request, const Url& url) {
    if (!request.proxy_for) return request.proxy;
    auto chosen = request.proxy_for(url.serialize());
    if (!chosen) return Failure(HttpError{HttpError::Kind::invalid_request, chosen.error().message()});
    return std::optional<std::string>(std::move(*chosen));
}

// Sends one hop. Its URL goes to curl as the URL reader wrote it, never as any text that came in, so
// that the host every check judged is the host connected to.
std::expected<HttpResponse, HttpError> send_hop(const Curl& lib, const HttpRequest& request, const Hop& hop,
                                                const std::optional<std::string>& proxy, Transfer& t,
                                                PeerConnection* connection, std::chrono::milliseconds total_left) {
    using Kind = HttpError::Kind;
    const CurlFree release{&lib};
    const std::string url_text = hop.url.serialize();

    std::unique_ptr<CURL, CurlFree> curl(lib.easy_init(), release);
    if (!curl) return refuse(Kind::transport, "cannot create an HTTP transfer");
    CURL* h = curl.get();

    std::unique_ptr<curl_slist, CurlFree> header_list(nullptr, release);
    auto append_header = [&](const std::string& line) {
        curl_slist* next = lib.slist_append(header_list.get(), line.c_str());
        if (next) {
            (void)header_list.release();
            header_list.reset(next);
        }
        return next != nullptr;
    };
    // Without this curl waits for "100 Continue" before sending larger bodies.
    bool ok = append_header("Expect:");
    bool typed = false;
    for (const auto& [name, value] : request.headers) {
        if (!hop.same_origin && is_credential_header(name)) continue;
        // "Name;" is curl's way to send a header with an empty value.
        ok = ok && append_header(value.empty() ? name + ";" : name + ": " + value);
        typed = typed || iequals(name, "content-type");
    }
    // curl would label every body it sends as a form; a request says its content type itself or has none.
    if (!typed) ok = ok && append_header("Content-Type:");
    if (!ok) return refuse(Kind::transport, "cannot build the request headers");

    std::unique_ptr<curl_slist, CurlFree> resolve_list(nullptr, release);
    for (const auto& entry : request.resolve) {
        curl_slist* next = lib.slist_append(resolve_list.get(), entry.c_str());
        if (!next) return refuse(Kind::transport, "cannot build the resolve list");
        (void)resolve_list.release();
        resolve_list.reset(next);
    }

    t.headers.clear();
    t.status = 0;
    t.redirect_location.reset();
    t.missing_location = false;

    lib.easy_setopt(h, CURLOPT_URL, url_text.c_str());
    lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(h, CURLOPT_TCP_NODELAY, request.tcp_nodelay ? 1L : 0L);
    lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, one hop at a time, never by curl.
    lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (request.body_sink) lib.easy_setopt(h, CURLOPT_BUFFERSIZE, 262'144L);
    if (!request.user_agent.empty()) lib.easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
    if (request.accept_gzip) lib.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (request.stall_timeout.count() > 0) {
        lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        lib.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    }
    lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_left.count()));
    lib.easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    if (resolve_list) lib.easy_setopt(h, CURLOPT_RESOLVE, resolve_list.get());
    lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    lib.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    lib.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    // A proxy's CONNECT reply is no head of the response.
    lib.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (proxy) {
        lib.easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
        // The caller chose: the environment's no-proxy list must not override it.
        lib.easy_setopt(h, CURLOPT_NOPROXY, "");
    } else if (hop.url.has_loopback_host()) {
        lib.easy_setopt(h, CURLOPT_PROXY, "");
    }

    if (hop.method == "HEAD") {
        lib.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (hop.method != "GET") lib.easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        const bool sends_body = hop.sends_body && (!request.body.empty() || hop.method == "POST" ||
                                                   hop.method == "PUT" || hop.method == "PATCH");
        if (sends_body) {
            lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            lib.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    char error_buffer[CURL_ERROR_SIZE] = {0};
    lib.easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    t.connection = connection && *connection ? connection : nullptr;
    t.socket_errno = 0;
    lib.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    lib.easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);

    t.last_arrival = std::chrono::steady_clock::now();
    CURLcode rc = lib.easy_perform(h);
    if ((t.head_done || t.redirect_location) && rc == CURLE_WRITE_ERROR) rc = CURLE_OK;
    HttpResponse response;
    long status = 0;
    lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    response.head_elapsed = t.head_elapsed;
    if (t.missing_location && rc == CURLE_WRITE_ERROR) {
        HttpError error{Kind::transport, "HTTP status " + std::to_string(status) + " without a Location header"};
        error.received = std::move(response);
        return Failure(std::move(error));
    }
    if (rc != CURLE_OK) {
        const std::string detail = error_buffer[0] ? error_buffer : lib.easy_strerror(rc);
        HttpError error{Kind::transport, detail};
        error.cause = http_failure_cause(rc, t.status > 0);
        long os_errno = 0;
        lib.easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
        error.os_errno = static_cast<int>(os_errno);
        if (rc == CURLE_COULDNT_CONNECT && os_errno == 0 && t.socket_errno != 0) {
            // No socket to connect with (descriptors or memory short): the system's refusal, not the peer's.
            error.text = "cannot open a socket: " + errno_text(t.socket_errno);
            error.os_errno = t.socket_errno;
        }
        if (t.sink_refused) {
            error = {Kind::transport, "body sink refused the data"};
            error.cause = HttpError::Cause::io;
        } else if (t.stalled) {
            error = {Kind::timeout, "no data received for " + duration_text(request.stall_timeout)};
            error.cause = HttpError::Cause::io;
        } else if (t.over_limit || rc == CURLE_FILESIZE_EXCEEDED) {
            error = {Kind::too_large, "response body exceeds " + std::to_string(request.max_response_bytes) + " bytes"};
            error.cause = HttpError::Cause::io;
        } else if (rc == CURLE_OPERATION_TIMEDOUT) {
            error.kind = Kind::timeout;
        } else if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT) {
            error.kind = Kind::connect;
        }
        if (status > 0) error.received = std::move(response);
        return Failure(std::move(error));
    }
    return response;
}

std::expected<HttpResponse, HttpError> perform(const HttpRequest& request, PeerConnection* connection) {
    using Kind = HttpError::Kind;
    if (auto refusal = refused_before_sending(request)) return Failure(std::move(*refusal));
    auto url = parse_url(request.url);
    if (!url) return refuse(Kind::invalid_request, "invalid URL \"" + request.url + "\"", HttpError::Cause::bad_url);
    if (url->scheme() != "http" && url->scheme() != "https")
        return refuse(Kind::invalid_request, "unsupported URL scheme in \"" + request.url + "\"",
                      HttpError::Cause::unsupported_scheme);

    auto loaded = curl_library();
    if (!loaded) {
        // A load refused for want of descriptors is told by its errno, as a failed transfer is.
        const int cause = errno;
        HttpError error{Kind::transport, std::move(loaded.error().text)};
        error.os_errno = cause;
        return Failure(std::move(error));
    }

    Transfer t;
    t.limit = request.max_response_bytes;
    t.head_only = request.head_only;
    t.follows_redirects = request.follow_redirects;
    t.sink = &request.body_sink;
    t.final_head = &request.on_final_head;
    t.stall_limit = request.stall_timeout;
    // A connection made ahead counts as made now: the time it waited for this thread is no time
    // spent on the request, nor a wait for the peer.
    t.started = std::chrono::steady_clock::now();
    if (connection && *connection) t.started -= PeerConnectionAccess::connecting(*connection);

    const std::string first_origin = url->origin();
    Hop hop{std::move(*url), request.method};
    long redirects = 0;
    for (;;) {
        // The overall limit holds for the whole chain of hops (zero: none).
        std::chrono::milliseconds total_left{0};
        if (request.total_timeout.count() > 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t.started);
            total_left = std::max(request.total_timeout - spent, std::chrono::milliseconds(1));
        }
        auto proxy = hop_proxy(request, hop.url);
        if (!proxy) return Failure(std::move(proxy.error()));
        auto response = send_hop(**loaded, request, hop, *proxy, t, connection, total_left);
        connection = nullptr;  // made for the first hop only
        if (!response || !t.redirect_location) return response;

        if (++redirects > request.max_redirects) {
            HttpError error{Kind::transport, "Maximum (" + std::to_string(request.max_redirects) + ") redirects followed"};
            error.cause = HttpError::Cause::io;
            return Failure(std::move(error));
        }
        auto target = parse_url(*t.redirect_location, hop.url);
        std::optional<std::string> refusal;
        std::string refused_target = *t.redirect_location;
        if (!target) {
            refusal = "invalid redirect target \"" + *t.redirect_location + "\"";
        } else {
            refused_target = target->serialize();
            refusal = redirect_scheme_refusal(*target);
            if (!refusal && request.redirect_check) refusal = request.redirect_check(refused_target);
        }
        if (refusal) {
            HttpError error{Kind::invalid_request, std::move(*refusal)};
            error.refused_redirect = std::move(refused_target);
            return Failure(std::move(error));
        }
        // As browsers and curl do: 303 asks for a GET, and so does 301 or 302 after a POST.
        const int status = response->status;
        if (hop.method != "HEAD" && (status == 303 || ((status == 301 || status == 302) && hop.method == "POST"))) {
            hop.method = "GET";
            hop.sends_body = false;
        }
        hop.same_origin = hop.same_origin && target->origin() == first_origin;
        hop.url = std::move(*target);
    }
}

// The IPv4 loopback address and port a request connects to straight away, when it does (see
// connect_at_once).
struct LoopbackPeer {
    std::string host;  // as curl names it in its failures
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

std::optional<LoopbackPeer> loopback_peer(const HttpRequest& request) {
    if (!request.resolve.empty()) return std::nullopt;
    auto url = parse_url(request.url);
    // The request is sent to the URL as parse_url writes it, so its host is the one connected to here.
    if (!url) return std::nullopt;
    if (url->scheme() != "http" && url->scheme() != "https") return std::nullopt;
    const auto proxy = hop_proxy(request, *url);
    if (!proxy || (*proxy && !(*proxy)->empty())) return std::nullopt;
    const std::string host(url->host());
    in_addr parsed{};
    if (!host.starts_with("127.") || ::inet_pton(AF_INET, host.c_str(), &parsed) != 1) return std::nullopt;
    const auto port = url->port_or_default();
    if (!port || *port == 0) return std::nullopt;
    return LoopbackPeer{host, ntohl(parsed.s_addr), *port};
}

}  // namespace

std::expected<HttpResponse, HttpError> http_request(const HttpRequest& request) {
    FDN_ASSERT_OFF_IO_THREAD("fdn::http_request");
    return perform(request, nullptr);
}

std::expected<HttpResponse, HttpError> http_request(const HttpRequest& request, PeerConnection connection) {
    FDN_ASSERT_OFF_IO_THREAD("fdn::http_request");
    return perform(request, &connection);
}

EarlyConnect connect_at_once(const HttpRequest& request) {
    EarlyConnect early;
    if (refused_before_sending(request)) return early;
    const auto peer = loopback_peer(request);
    if (!peer) return early;

    const auto started = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return early;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(peer->address);
    address.sin_port = htons(peer->port);
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) error = errno;
    if (error == EINPROGRESS) {
        // Loopback answers within the connect call: the outcome is already there, or the peer's
        // queue is full and it will not come soon. A refusal is the socket's pending error; a
        // connection made shows as writable. Neither question is connect() again, so that curl's own
        // connect() is the first to see the connection made.
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        pollfd wanted{fd, POLLOUT, 0};
        if (error == 0 && (::poll(&wanted, 1, 0) != 1 || (wanted.revents & (POLLOUT | POLLERR | POLLHUP)) != POLLOUT))
            error = EINPROGRESS;
    } else if (error == 0) {
        // Linux does not complete a non-blocking TCP connect within the call. If it ever did, curl's
        // connect() would find the socket connected and fail: connect as usual instead.
        error = EISCONN;
    }
    if (error == 0) {
        const auto connecting = std::chrono::steady_clock::now() - started;
        early.connection = PeerConnectionAccess::make(fd, peer->address, peer->port, connecting);
        return early;
    }
    // An attempt still unanswered is closed before it is made: the peer is sent nothing it could accept.
    ::close(fd);
    if (error != ECONNREFUSED) return early;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Worded as libcurl words this failure (its "Couldn't connect to server" is the text of
    // CURLE_COULDNT_CONNECT), so that callers showing the text cannot tell the two paths apart.
    HttpError refused{HttpError::Kind::connect, "Failed to connect to " + peer->host + " port " +
                                                    std::to_string(peer->port) + " after " +
                                                    std::to_string(waited.count()) + " ms: Couldn't connect to server"};
    refused.cause = HttpError::Cause::connection;
    refused.os_errno = ECONNREFUSED;
    early.refused = std::move(refused);
    return early;
}

}  // namespace fdn
