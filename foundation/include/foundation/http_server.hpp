#pragma once
// HTTP/1.1 server for the local services: our own request and reply types, a router with
// ":param" path segments, nested prefix routers, per-route body limits and middleware, running on
// Boost.Beast + Asio coroutines. Handlers are coroutines (`Task<Response>`) run by a Runtime (see
// executors.hpp); this header pulls in only asio's awaitable, so handler files stay cheap to compile.
//
// Handler lifetime: a handler is stored once in its router and lives as long as the router, so a
// lambda coroutine may use its captures. The Request lives until the handler's coroutine ends.
#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "foundation/utf8.hpp"

namespace fdn::json {
class Value;
struct ParseError;
}  // namespace fdn::json

namespace fdn::http {

// Bodies a handler reads are capped here unless its route says otherwise.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

// Header list in arrival order; names compare without regard to ASCII case.
class Headers {
public:
    using Item = std::pair<std::string, std::string>;

    // First value of the name.
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    // Adds a value beside the ones already there.
    void add(std::string name, std::string value);
    // Replaces every earlier value of the name; returns the first earlier value.
    std::optional<std::string> set(std::string_view name, std::string value);
    void remove(std::string_view name);
    void reserve(std::size_t n) { items_.reserve(n); }

    const std::vector<Item>& items() const { return items_; }
    std::size_t size() const { return items_.size(); }

private:
    std::vector<Item> items_;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;

    // text/plain; charset=utf-8
    static Response text(int status, std::string body);
    // application/json, compact text
    static Response json(int status, const json::Value& value);
    // text/html; charset=utf-8
    static Response html(int status, std::string body);
    static Response empty(int status);
};

// Where a streamed request body goes, piece by piece as it arrives (Request::stream_body).
class BodySink {
public:
    virtual ~BodySink() = default;
    // Takes the next piece, which stays valid only during the call; a failure ends the stream with it.
    virtual Task<Result<>> write(std::string_view piece) = 0;
};

// Where a request's body comes from: the connection, or memory in tests.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads the whole body, refusing one longer than `limit` bytes.
    virtual Task<Result<std::string>> read(std::size_t limit) = 0;
    // Hands the body to `sink` as it arrives, holding one piece of it at a time; refuses one longer
    // than `limit` bytes as read does. The number of bytes handed over.
    virtual Task<Result<std::uint64_t>> stream(std::size_t limit, BodySink& sink) = 0;
};

class Request {
public:
    std::string method;      // as sent: "GET", "POST", ...
    std::string target;      // the request target as received, path and query
    std::string path;        // the path of the target, still percent-encoded
    std::string query;       // after the first '?', still encoded; empty without one
    std::string route_path;  // the path below the prefix of the router that matched (== path at top level)
    Headers headers;
    std::string remote_address;

    // An in-memory request, for tests and internal calls.
    static Request make(std::string method, std::string target, Headers headers = {}, std::string body = {});

    // Decoded path parameter of the matched route. Asking for a name that the route's pattern does
    // not declare is a programming error: it aborts.
    std::string_view param(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }

    // Reads the whole body on the first call, within the route's limit; later calls answer the
    // same bytes (or the same failure). Failures carry their status: 413 with
    // "Failed to buffer the request body: length limit exceeded", 400 when the body stream fails, 503
    // when the server lacks memory, files or disk for it (its own shortage, named in the text), 500
    // when its spool file fails otherwise.
    Task<Result<std::string_view>> body();
    // Same, with an explicit limit in place of the route's. A body already read is measured against
    // this limit again: a later, smaller limit refuses it with the same 413.
    Task<Result<std::string_view>> body_within(std::size_t limit);
    std::size_t body_limit() const { return body_limit_; }
    // The body within the route's limit handed to `sink` as it arrives, never held whole (an upload
    // that goes to a file); the failures of body(). The body is gone afterwards: body() fails then.
    Task<Result<std::uint64_t>> stream_body(BodySink& sink);
    // Whether a body was read (or there was none to read); the server keeps the connection only then.
    bool body_consumed() const { return body_done_; }

    // For a handler about to begin work it cannot take back (a change of files): true when the server
    // will write this request's reply before it closes the connection, however long the handler takes,
    // even once a shutdown has passed its bound (Server::shutdown, which closes no connection before);
    // false when the shutdown has closed the connection already, so that nobody would hear the outcome
    // and the work had better not begin. The hold ends with the reply written. True for a request that
    // no server reads (tests, calls from code).
    bool hold_until_answered() { return !answer_hold_ || answer_hold_(); }

    // Typed values that one step of the request hands to a later one (the capability gate to its
    // handlers); one value per type.
    template <class T>
    void set_extension(T value) {
        extensions_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    const T* extension() const {
        auto it = extensions_.find(std::type_index(typeid(T)));
        return it == extensions_.end() ? nullptr : std::any_cast<T>(&it->second);
    }

    // Used by the server and the router.
    void attach_body(std::shared_ptr<BodySource> source, bool complete);
    void set_route(std::vector<std::pair<std::string, std::string>> params, std::string route_path,
                   std::size_t body_limit);
    void set_answer_hold(std::function<bool()> hold) { answer_hold_ = std::move(hold); }

private:
    std::vector<std::pair<std::string, std::string>> params_;
    std::size_t body_limit_ = kDefaultBodyLimit;
    std::shared_ptr<BodySource> body_source_;
    std::optional<Result<std::string>> body_;
    bool body_done_ = true;
    std::map<std::type_index, std::any> extensions_;
    std::function<bool()> answer_hold_;
};

using Handler = std::function<Task<Response>(Request&)>;

// The rest of the chain below a middleware. It belongs to the router, which outlives every request it
// handles, so passing it on costs nothing.
class Next {
public:
    explicit Next(const Handler& h) : h_(&h) {}
    Task<Response> operator()(Request& req) const { return (*h_)(req); }

private:
    const Handler* h_;
};

using Middleware = std::function<Task<Response>(Request&, Next)>;

struct RouteOptions {
    std::size_t body_limit = kDefaultBodyLimit;
};

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // Registers `method` (one method name) on `pattern` ("/api/zuzod/:app_id/run"). A segment with a
    // leading colon captures one non-empty path segment. Registering a method twice on one pattern
    // is a programming error and aborts.
    Router& route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options = {});
    Router& get(std::string_view pattern, Handler h, RouteOptions o = {}) { return route("GET", pattern, std::move(h), o); }
    Router& post(std::string_view pattern, Handler h, RouteOptions o = {}) { return route("POST", pattern, std::move(h), o); }

    // Wraps every route registered so far; runs only for requests that matched one of them.
    Router& route_layer(Middleware middleware);
    // Wraps everything this router answers, its 404 and 405 included. The layer added last runs first.
    Router& layer(Middleware middleware);
    // Takes over the routes of `other`; its layers become route layers of its routes.
    Router& merge(Router other);
    // Serves the routes of `other` under `prefix` ("/api/rovoze"); their handlers see the path below
    // the prefix in `route_path` and the full target in `target`.
    Router& nest(std::string_view prefix, Router other);

    // Routes, runs the layers and the handler. No route: 404; no method on a matching route: 405
    // with an Allow header (both name the path, the 405 also the method, invalid UTF-8 replaced by
    // U+FFFD). HEAD is served by the GET handler where no HEAD route exists.
    Task<Response> handle(Request& req) const;

    struct Match {
        enum class Kind { Found, MethodNotAllowed, NotFound } kind = Kind::NotFound;
        std::string pattern;                                     // the matched pattern
        std::vector<std::pair<std::string, std::string>> params;  // decoded
        std::string allow;                                       // for 405
    };
    Match match(std::string_view method, std::string_view path) const;
    std::size_t route_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- Running -------------------------------------------------------------------------------------

// `eighths` eighths of the process's open-file limit as it is now (at least 1; the largest size when
// there is no limit): the shares that the zero bounds of ServerOptions stand for, and that a service
// gives out of the same limit to whatever else of its holds descriptors.
std::size_t share_of_file_limit(std::size_t eighths);

// Every connection holds a file descriptor, so none may be held for long by a peer that does not
// go on: a connection that misses one of these bounds is closed.
struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: the system picks a free port
    // A request's header must be complete within this: counted from the connection's opening for its
    // first request (so a connection that sends nothing is closed then), from the first byte for a
    // later one.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
    // A kept-alive connection waits this long for the first byte of its next request.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    // A request body that brings no byte, or a reply that the peer takes no byte of, for this long.
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(15)};
    // Under pressure a client is judged by its own pace, never against the others: what a connection
    // waits on from its peer (the rest of a request's header, a body's bytes, the peer taking a reply)
    // may give way only once past its grace, and then only while its peer brought fewer than
    // `pace_floor` bytes a second over the last 10 s (at most; the last pace_grace when that is
    // shorter), or since its body began when that is later. The grace is `pace_grace` from the
    // request's first byte (or the reply's start), so that a client may send its header in pieces and
    // start its body late; for a body that has begun it ends `body_pace_grace` after the body's first
    // byte if that comes sooner. A request that keeps at or above the floor, or is within its grace,
    // keeps its place however slow it is next to others; a connection whose request the server is at
    // work on never gives way. A connection between requests (kept alive after a reply, or opened and
    // silent) has nothing to keep pace with and may go once the wait is a second old.
    std::uint64_t pace_floor = 500;
    std::chrono::milliseconds pace_grace{std::chrono::seconds(15)};
    std::chrono::milliseconds body_pace_grace{std::chrono::seconds(3)};
    // Open connections at most; seven eighths of them for settled connections, the last eighth for
    // newcomers. Once the settled ones fill their share while new clients wait in the listen queue, the
    // settled connections that may give way (see pace_floor) do, a batch at each round: a request whose
    // body is still coming is answered 503 with the cause ("Failed to buffer the request body: the file
    // descriptors set aside for connections are all taken, and this body came at less than 500 bytes a
    // second; try again later") and a Retry-After, any other such connection is closed. The waiting
    // client is let in as a newcomer meanwhile: its request is served as usual, but judged after a grace
    // of half a second rather than pace_grace until a settled place comes free and it takes it (the
    // oldest newcomer first); so a request that needs nothing more from its client (health, a page, a
    // small body sent with its head) is answered at once. A newcomer whose header has come whole keeps
    // the full grace for its requests (a body that starts late, a reply taken slowly; not its headers)
    // while fewer than half of the newcomers' eighth do, so that heads whose bodies never come hold at
    // most that half for pace_grace while the other half still turns over every half second. Newcomers
    // that may give way go only when clients wait and the newcomers' eighth is full too; past that, new
    // clients wait in the listen queue until a connection ends. So slow peers cannot take every
    // descriptor from new clients and from the handlers' own files and children, and a peer that keeps
    // pace in its settled place is never cut. 0: five eighths of the process's open-file limit as it
    // is at bind(). When accepting fails for want of descriptors, those that may give way do too, and
    // accepting resumes shortly.
    std::size_t max_connections = 0;
    // Request bodies holding a file at once besides their connection (a spool file, or the file its
    // handler streams it to), from their first piece handed on while they still arrive, so that these
    // and the connections stay within the open-file limit with room for the service's own files. A
    // body that has all come by then, or holds no file (its bytes have not come, or a small piece of
    // it waits in memory), needs none. A body that needs one beyond them takes the place of a holder
    // that may give way while it waits for its client (see pace_floor): that body is answered 503 with
    // the cause ("... the request bodies in progress hold the file descriptors set aside for them, and
    // this one came at less than 500 bytes a second; ...") and a Retry-After. When none may, the
    // newcomer is refused with 503 and a Retry-After at once, so that its connection does not wait on
    // the others. 0: a quarter of the open-file limit as it is at bind().
    std::size_t max_bodies = 0;
    std::size_t header_limit = 64 * 1024;
    // Request bodies in memory at once, summed over all connections. A body holds one piece in memory
    // while its bytes come, taken as they arrive, never on the word of its Content-Length: a streamed
    // body a piece of at most 256 KiB on its way to its handler's sink, a body read whole its first
    // 64 KiB; the rest of a body read whole goes to a spool file as it arrives and is read back, in room
    // taken for its whole length, once all of it has come. Before a body waits for its client, the
    // piece it holds goes on (to the sink, or to the spool file) and its memory goes back, so a client's
    // pace holds a connection and spool disk, never memory that another request needs. Room that is not
    // free is waited for up to body_wait, then the body is refused with 503; room is never taken from a
    // body that holds it, and a request without a body never waits. When freed bodies come to a few
    // MiB, the memory they leave free in the allocator goes back to the system.
    std::size_t body_memory_limit = 64 * 1024 * 1024;
    std::chrono::milliseconds body_wait{std::chrono::seconds(10)};
    // Spool files of bodies in progress, summed over all connections; each also within its route's
    // limit. Disk is taken as bytes are written and waited for as memory is, then refused with 503.
    std::uint64_t body_disk_limit = std::uint64_t{1} << 30;
    // The folder of the spool files: `body_spool_dir`, a relative path below the folder
    // `body_spool_root` ("state/request-bodies" below a state root). The root is taken as it is; each
    // name below it is reached without following a symbolic link, so that emptying the folder never
    // reaches files elsewhere. At bind() missing folders are made, a link standing at the last name is
    // removed (what it names is left as it is) and a folder made in its place, and the folder is set
    // to 0700 and emptied (a crash may have left files), links inside removed, never followed; a link
    // at a name above it, or anything else that is not a folder in the way, fails bind() with a text
    // naming it, and nothing is changed. Spool files have no name there, so each goes with its request
    // however it ends. An empty root: $TMPDIR (else /tmp) as it is, neither made nor emptied.
    std::string body_spool_root;
    std::string body_spool_dir;
    // Put on every reply the server writes (its own refusals included) unless the reply has the
    // header already.
    Headers reply_headers;
};

// Serves a router on a Runtime's I/O threads. Destroy it before its Runtime. A service ends with
// shutdown(bound) (requests in progress finish), then the Runtime's drain(bound) or stop() (the pool
// work they left finishes), then ordinary destruction.
class Server {
public:
    // Binds the listener (nothing is accepted until start()). Errors name the cause, e.g.
    // "Address already in use".
    static Result<std::unique_ptr<Server>> bind(Runtime& runtime, std::shared_ptr<const Router> router,
                                                ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The port actually bound.
    std::uint16_t port() const;
    void start();
    // Graceful shutdown: stops accepting, closes idle connections, lets requests in progress finish
    // and closes their connections after the reply. Waits until every connection has closed or
    // `bound` has passed; past it, first until the replies of the requests whose handlers hold them
    // until answered (Request::hold_until_answered) are written, however long those handlers take,
    // then closes the rest. True when all closed within the bound. Call it from a thread that is not
    // one of the runtime's.
    bool shutdown(std::chrono::milliseconds bound);
    std::size_t open_connections() const;

    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Runs the router on the calling thread, its handlers on a private event loop with private pools
// (threads started only if a handler hands work to them): for tests and for calling a route from code
// that is not itself a coroutine.
Response handle_blocking(const Router& router, Request& req);

// ---- Query strings (application/x-www-form-urlencoded) ----------------------------------------------

// "+" becomes a blank, "%XX" the byte it names (a "%" not followed by two hex digits stays as it is),
// and byte sequences that are not UTF-8 become U+FFFD. Never fails.
std::string form_decode(std::string_view text);
// Pairs of the query in order; empty pieces are skipped, a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);
// The reverse of form_decode: each byte but ASCII letters, digits and "*-._" as "%XX" in upper-case
// hex, a blank as "+". Text that is not UTF-8 is first repaired with U+FFFD, as form_decode does.
std::string form_encode(std::string_view text);
// "name=value" pairs, each side form_encode'd, joined with "&".
std::string form_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);
// An unsigned integer query value: one optional "+", then decimal digits only (leading zeros
// allowed). The first digit that would pass 18446744073709551615 and the first byte that is no
// digit fail, whichever comes first, with the decoder's reason ("invalid digit found in string").
std::expected<std::uint64_t, std::string> query_u64(std::string_view text);
// The failure of a query string that cannot be read: 400, "Failed to deserialize query string: " +
// message. It is answered in the plain-text form of body_rejection.
Error query_error(std::string_view message);
// 400, text/plain: "Failed to deserialize query string: " + message.
Response query_rejection(std::string_view message);

// Percent-decoding without "+" handling, for path segments; fails when the result is not UTF-8.
Result<std::string> percent_decode_utf8(std::string_view text);
// Invalid UTF-8 sequences replaced by U+FFFD (one per maximal invalid subpart).
using fdn::utf8_lossy;

// ---- JSON request bodies -----------------------------------------------------------------------------

inline constexpr std::string_view kJsonContentTypeRejection = "Expected request with `Content-Type: application/json`";

// The first content-type header is visible ASCII (spaces and tabs allowed), parses as a media type
// (type "/" subtype, then parameters after ";" with optional white space around it) and is
// application/json or application/<name>+json, parameters ignored, case ignored.
bool is_json_content_type(const Headers& headers);
bool is_json_media_type(std::string_view value);

// Whether the value of a request's first content-type header names JSON; routes whose contract
// reads the header by another grammar than is_json_media_type's bring their own.
using JsonMediaTypeCheck = bool (*)(std::string_view value);

// The body of a JSON request, or why it cannot be read, with the status to answer: 415 when the
// content type is not JSON by `is_json` (the body is then not read), 413 above `limit` bytes, 400
// when the body stream fails.
Task<Result<std::string_view>> read_json_body(Request& req, std::size_t limit = kDefaultBodyLimit,
                                              JsonMediaTypeCheck is_json = is_json_media_type);
// The plain-text form of a request that cannot be read (its body, its JSON, its query string): the
// error's status (400 when it has none) with its text as text/plain and the headers it carries (the
// Retry-After of a shortage that passes). Every such refusal is written here.
Response body_rejection(const Error& error);
// A record reader's failure with its status: 422 "Failed to deserialize the JSON body into the
// target type: ..." for a data error, 400 "Failed to parse the request body as JSON: ..." for
// syntax and end of input.
Error json_body_error(const json::ParseError& error);

// The JSON body within `limit` turned into a value by `decode` (std::string_view ->
// std::expected<T, json::ParseError>), or why not: the body's own failure (415, 413, 400) or
// json_body_error of the decoder's error.
template <class Decode>
auto decode_json_body(Request& req, Decode decode, std::size_t limit = kDefaultBodyLimit,
                      JsonMediaTypeCheck is_json = is_json_media_type)
    -> Task<Result<typename std::invoke_result_t<Decode&, std::string_view>::value_type>> {
    auto body = co_await read_json_body(req, limit, is_json);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto read = decode(*body);
    if (!read) co_return std::unexpected(json_body_error(read.error()));
    co_return std::move(*read);
}

// ---- Loopback-only services --------------------------------------------------------------------------

// "127.0.0.1", "localhost" or "[::1]", with or without ":port".
bool is_loopback_host(std::string_view host_header);
// An http or https origin whose host is one of the loopback names.
bool is_loopback_origin(std::string_view origin);
// Why a request must be refused by a service that only its own machine's programs and loopback pages
// may call: a Host that is not a loopback name, an Origin that is not a loopback origin, or
// Sec-Fetch-Site "cross-site". Empty when the request may pass. A refused value is quoted with its
// invalid UTF-8 replaced by U+FFFD, so the text is always UTF-8.
std::optional<std::string> loopback_refusal(const Request& req);
// The Host part of loopback_refusal alone: one Host header, and a loopback name.
std::optional<std::string> loopback_host_refusal(const Request& req);

}  // namespace fdn::http
