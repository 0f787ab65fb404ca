// Request, reply and router of the HTTP server; no network code here.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/container/small_vector.hpp>

#include "foundation/http_server.hpp"
#include "foundation/text.hpp"

namespace fdn::http {

namespace {

// Stops the process on a mistake in how routes were declared. It does not return, so callers go on
// as if the check had passed, and the checks run while routes are being added, not while a request
// is served.
[[noreturn]] void route_table_fault(const std::string& what) {
    std::fprintf(stderr, "route table fault: %s\n", what.c_str());
    std::abort();
}

// A request path's segments; paths of up to this many segments stay off the heap.
using Segments = boost::container::small_vector<std::string_view, 8>;

Segments split_path(std::string_view path) {
    // "/a/b" -> {"a","b"}; "/" -> {""}; keeps empty segments so "//x" or "/x/" match nothing unusual.
    Segments out;
    // A path that is empty or lacks the leading slash gives no segments at all, unlike "/", which
    // gives one empty segment. Since parse_pattern insists on the slash, no pattern has zero
    // segments and such a path matches no route.
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        // With no slash left, `slash` is npos and substr takes the whole rest, so the last segment
        // is stored before the loop ends. "/x/" gives "x" and then "". The segments are views into
        // the caller's string, which has to outlive them.
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

// ---- Headers -----------------------------------------------------------------------------------------

std::optional<std::string_view> Headers::get(std::string_view name) const {
    // The first field added under the name wins; get_all gives the repeated ones in order. The
    // view points into the stored value, so it is good only until the headers change.
    for (auto& [n, v] : items_)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (auto& [n, v] : items_)
        if (iequals(n, name)) out.emplace_back(v);
    return out;
}

void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

// Leaves exactly one field of this name, whatever number there was, and returns the first old
// value. The new field goes to the end of the list rather than into the old one's place.
std::optional<std::string> Headers::set(std::string_view name, std::string value) {
    std::optional<std::string> previous;
    // The old value is copied out before remove() destroys it; `!previous` keeps the first of
    // several.
    for (auto& [n, v] : items_)
        if (iequals(n, name) && !previous) previous = v;
    remove(name);
    items_.emplace_back(std::string(name), std::move(value));
    return previous;
}

void Headers::remove(std::string_view name) {
    std::erase_if(items_, [&](const Item& it) { return iequals(it.first, name); });
}

// ---- Response ----------------------------------------------------------------------------------------

Response Response::text(int status, std::string body) {
    Response r;
    r.status = status;
    r.headers.add("content-type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

Response Response::html(int status, std::string body) {
    Response r;
    r.status = status;
    r.headers.add("content-type", "text/html; charset=utf-8");
    r.body = std::move(body);
    return r;
}

Response Response::empty(int status) {
    Response r;
    r.status = status;
    return r;
}

// ---- Request -----------------------------------------------------------------------------------------

namespace {

// A body already held in memory, given to requests that Request::make builds, so that they go
// through the same reading code as any other body source.
class MemoryBody final : public BodySource {
public:
    explicit MemoryBody(std::string b) : body_(std::move(b)) {}
    Task<Result<std::string>> read(std::size_t limit) override {
        if (body_.size() > limit)
            co_return fail("Failed to buffer the request body: length limit exceeded", 413);
        // The bytes are moved out, so this source can give them only once. Request::body_within
        // keeps the result and answers later reads from it.
        co_return std::move(body_);
    }
    Task<Result<std::uint64_t>> stream(std::size_t limit, BodySink& sink) override {
        if (body_.size() > limit)
            co_return fail("Failed to buffer the request body: length limit exceeded", 413);
        // The whole body goes to the sink as one piece; an empty body never calls the sink and
        // reports 0 bytes. An error from the sink is returned as the result of the stream.
        if (!body_.empty()) {
            auto written = co_await sink.write(body_);
            if (!written) co_return std::unexpected(std::move(written.error()));
        }
        co_return body_.size();
    }

private:
    std::string body_;
};

}  // namespace

Request Request::make(std::string method, std::string target, Headers headers, std::string body) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    auto q = r.target.find('?');
    // Without a "?", `q` is npos and the path is the whole target. "/a?x=1" gives path "/a" and
    // query "x=1"; "/a?" gives an empty query, just like "/a".
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
    r.route_path = r.path;
    r.headers = std::move(headers);
    r.remote_address = "127.0.0.1";
    // Taken before the move below, which would leave nothing reliable to ask. An empty body counts
    // as complete from the start.
    bool empty = body.empty();
    r.attach_body(std::make_shared<MemoryBody>(std::move(body)), empty);
    return r;
}

// Looks among the parameters that dispatch stored through set_route, so it works only once a route
// has been chosen. Middleware added with Router::layer runs before that and would end the process
// here. If a pattern uses a name twice, the leftmost segment is returned.
std::string_view Request::param(std::string_view name) const {
    for (auto& [n, v] : params_)
        if (n == name) return v;
    // A handler asked for a segment its route does not have: the handler and its route disagree.
    std::fprintf(stderr, "route parameter `%.*s` is not declared by the route of %s %s\n",
                 static_cast<int>(name.size()), name.data(), method.c_str(), route_path.c_str());
    std::abort();
}

void Request::attach_body(std::shared_ptr<BodySource> source, bool complete) {
    body_source_ = std::move(source);
    body_done_ = complete;
    // Forgets any result kept from an earlier source; otherwise body_within would answer with the
    // old bytes and never read the new source.
    body_.reset();
}

void Request::set_route(std::vector<std::pair<std::string, std::string>> params, std::string route_path,
                        std::size_t body_limit) {
    params_ = std::move(params);
    this->route_path = std::move(route_path);
    body_limit_ = body_limit;
}

Task<Result<std::string_view>> Request::body() { return body_within(body_limit_); }

// Reads the source at most once and keeps the outcome, good or bad, in `body_`. A failed read is
// final: asking again with a larger limit returns the same error. The view returned points into
// `body_`, so it lasts until another body is attached.
Task<Result<std::string_view>> Request::body_within(std::size_t limit) {
    if (!body_) {
        if (body_source_) {
            body_ = co_await body_source_->read(limit);
        } else {
            body_ = std::string();
        }
        body_done_ = body_->has_value();
    }
    if (!*body_) co_return std::unexpected(body_->error());
    // A body already read under a larger bound (a gate in front of the route) still has to fit the
    // bound of this read.
    if ((*body_)->size() > limit) co_return fail("Failed to buffer the request body: length limit exceeded", 413);
    co_return std::string_view(**body_);
}

Task<Result<std::uint64_t>> Request::stream_body(BodySink& sink) {
    if (body_) {
        // Read whole already (by a gate in front of the route): hand it over as one piece.
        if (!*body_) co_return std::unexpected(body_->error());
        std::string_view held = **body_;
        if (held.size() > body_limit_) co_return fail("Failed to buffer the request body: length limit exceeded", 413);
        if (!held.empty()) {
            auto written = co_await sink.write(held);
            if (!written) co_return std::unexpected(std::move(written.error()));
        }
        co_return held.size();
    }
    // A request with no source streams as an empty body: 0 bytes, and the sink is not called.
    Result<std::uint64_t> streamed = std::uint64_t{0};
    if (body_source_) streamed = co_await body_source_->stream(body_limit_, sink);
    body_done_ = streamed.has_value();
    // Streamed bytes are gone, so `body_` is filled with an error to keep a later body() or
    // stream_body() from going back to the spent source. After a good stream they fail with 500;
    // after a failed one they repeat its error.
    body_ = streamed ? Result<std::string>(fail("the request body was handed on as it arrived and is not held", 500))
                     : Result<std::string>(std::unexpected(streamed.error()));
    co_return streamed;
}

// ---- Router ------------------------------------------------------------------------------------------

namespace {

struct Segment {
    bool param = false;
    std::string text;  // literal text, or the parameter's name
};

struct Endpoint {
    std::string method;
    std::shared_ptr<const Handler> handler;
    RouteOptions options;
    // Adds up over nested nests: a router nested at "/v1" inside one nested at "/api" has 2 here,
    // so "/api/v1/users" reaches its handler with route_path "/users".
    std::size_t prefix_segments = 0;  // segments of the nest prefix, cut from route_path
};

struct RouteEntry {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<Endpoint> endpoints;
};

// The route entries, and for each number of path segments the entries of that many: a path is only
// compared with the patterns that could match it.
struct RouteTable {
    std::vector<RouteEntry> entries;
    std::vector<std::vector<std::size_t>> by_length;

    // Files the entry under its segment count: "/a/b" has 2, so `by_length` grows to at least 3
    // slots and slot 2 gets the entry's index. Indices are stored rather than pointers because
    // `entries` moves its elements as it grows; for the same reason the returned reference holds
    // only until the next add.
    RouteEntry& add(RouteEntry e) {
        std::size_t length = e.segments.size();
        if (by_length.size() <= length) by_length.resize(length + 1);
        by_length[length].push_back(entries.size());
        entries.push_back(std::move(e));
        return entries.back();
    }
};

// Splits a pattern exactly as request paths are split, so the two compare position by position.
// "/users/:id" gives the literal "users" and a parameter named "id"; a bare ":" is a fault.
std::vector<Segment> parse_pattern(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/') route_table_fault("pattern must start with '/': " + std::string(pattern));
    std::vector<Segment> out;
    for (auto s : split_path(pattern)) {
        Segment seg;
        if (!s.empty() && s.front() == ':') {
            seg.param = true;
            seg.text = std::string(s.substr(1));
            if (seg.text.empty()) route_table_fault("unnamed parameter in " + std::string(pattern));
        } else {
            seg.text = std::string(s);
        }
        out.push_back(std::move(seg));
    }
    return out;
}

std::shared_ptr<const Handler> wrap(const Middleware& mw, std::shared_ptr<const Handler> inner) {
    // The new handler keeps its own copy of the middleware and shares ownership of the inner
    // handler, so a chain stays whole after the pointer it was built from is replaced.
    return std::make_shared<const Handler>([mw, inner](Request& req) { return mw(req, Next(*inner)); });
}

Task<Response> dispatch(const RouteTable& routes, Request& req);

}  // namespace

struct Router::Impl {
    RouteTable routes;
    std::vector<Middleware> layers;  // in the order added; the last added runs first
    // The layers around the routing, built as layers are added rather than for every request. It
    // reads `routes` as they are when a request comes (Impl stays put when the Router moves).
    std::shared_ptr<const Handler> chain = routing();

    std::shared_ptr<const Handler> routing() {
        // Captures the Impl's address, so a chain must not outlive its Impl or be handed to
        // another one. That is why merge and nest move single endpoints across and never the other
        // router's chain.
        return std::make_shared<const Handler>([this](Request& req) { return dispatch(routes, req); });
    }

    // Patterns are compared as text, so "/u/:id" and "/u/:name" become two entries though they
    // match the same paths.
    RouteEntry& entry_for(std::string_view pattern) {
        for (auto& e : routes.entries)
            if (e.pattern == pattern) return e;
        RouteEntry e;
        e.pattern = std::string(pattern);
        e.segments = parse_pattern(pattern);
        return routes.add(std::move(e));
    }

    void add(std::string_view pattern, Endpoint ep) {
        auto& e = entry_for(pattern);
        for (auto& existing : e.endpoints)
            if (existing.method == ep.method)
                route_table_fault(ep.method + " " + std::string(pattern) + " registered twice");
        e.endpoints.push_back(std::move(ep));
    }

    // Folds this router's own layers into its routes, for merge and nest.
    void fold_layers() {
        // Wraps in the order added, so the last layer ends up outermost, as it was in `chain`.
        // Once folded, a layer runs only after a route has been chosen: it sees the route's
        // parameters, but not the 404 and 405 replies that dispatch makes itself.
        for (auto& mw : layers)
            for (auto& e : routes.entries)
                for (auto& ep : e.endpoints) ep.handler = wrap(mw, ep.handler);
        layers.clear();
        // The old chain still holds the layers that now sit in the endpoints; without a fresh one
        // they would run twice.
        chain = routing();
    }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is a complete type, as destroying it through the owning pointer
// requires.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
    Endpoint ep;
    ep.method = std::string(method);
    ep.handler = std::make_shared<const Handler>(std::move(handler));
    ep.options = options;
    impl_->add(pattern, std::move(ep));
    return *this;
}

// Wraps only the endpoints registered so far; routes added afterwards do not get this middleware.
// It runs after routing, inside every layer added with layer().
Router& Router::route_layer(Middleware middleware) {
    for (auto& e : impl_->routes.entries)
        for (auto& ep : e.endpoints) ep.handler = wrap(middleware, ep.handler);
    return *this;
}

Router& Router::layer(Middleware middleware) {
    // The chain takes its copy first, since the next line moves the middleware away. `layers`
    // keeps it only for fold_layers, should this router later be merged or nested.
    impl_->chain = wrap(middleware, impl_->chain);
    impl_->layers.push_back(std::move(middleware));
    return *this;
}

Router& Router::merge(Router other) {
    // Folding first keeps the other router's layers around its own routes only. This router's
    // layers cover the merged routes as well, because its chain dispatches over the whole table.
    other.impl_->fold_layers();
    for (auto& e : other.impl_->routes.entries)
        for (auto& ep : e.endpoints) impl_->add(e.pattern, std::move(ep));
    return *this;
}

Router& Router::nest(std::string_view prefix, Router other) {
    std::string p(prefix);
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p.empty() || p.front() != '/') route_table_fault("nest prefix must start with '/': " + std::string(prefix));
    std::size_t prefix_segments = split_path(p).size();
    other.impl_->fold_layers();
    for (auto& e : other.impl_->routes.entries) {
        // The other router's root becomes the prefix itself: under "/api", "/" turns into "/api"
        // and "/users" into "/api/users". The prefix lost its trailing slashes above, so no empty
        // segment appears at the join.
        std::string full = e.pattern == "/" ? p : p + e.pattern;
        for (auto& ep : e.endpoints) {
            ep.prefix_segments += prefix_segments;
            impl_->add(full, std::move(ep));
        }
    }
    return *this;
}

std::size_t Router::route_count() const {
    std::size_t n = 0;
    for (auto& e : impl_->routes.entries) n += e.endpoints.size();
    return n;
}

namespace {

// Static segments outrank parameters, position by position from the left.
bool outranks(const std::vector<Segment>& a, const std::vector<Segment>& b) {
    // The first position where one is literal and the other a parameter decides. For "/a/b", the
    // pattern "/a/:x" beats "/:y/b" because it is literal at position 0, whatever follows.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i].param != b[i].param) return !a[i].param;
    return false;
}

bool matches(const std::vector<Segment>& pattern, const Segments& segs) {
    if (pattern.size() != segs.size()) return false;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        if (pattern[i].param) {
            // A parameter needs at least one character, so "/users/" does not match "/users/:id".
            // Literals are compared with the segment as received, before any percent-decoding.
            if (segs[i].empty()) return false;
        } else if (pattern[i].text != segs[i]) {
            return false;
        }
    }
    return true;
}

const Endpoint* find_endpoint(const RouteEntry& e, std::string_view method) {
    for (auto& ep : e.endpoints)
        if (ep.method == method) return &ep;
    // HEAD falls back to the GET endpoint, but only after the loop above found no endpoint
    // registered for HEAD itself.
    if (method == "HEAD")
        for (auto& ep : e.endpoints)
            if (ep.method == "GET") return &ep;
    return nullptr;
}

std::string allow_list(const RouteEntry& e) {
    std::string out;
    bool has_get = false, has_head = false;
    for (auto& ep : e.endpoints) {
        if (!out.empty()) out += ",";
        out += ep.method;
        has_get |= ep.method == "GET";
        has_head |= ep.method == "HEAD";
    }
    // Names the HEAD that find_endpoint would serve through GET: endpoints GET and POST give
    // "GET,POST,HEAD".
    if (has_get && !has_head) out += ",HEAD";
    return out;
}

const RouteEntry* best_entry(const RouteTable& routes, const Segments& segs) {
    // Guards the index below: a path longer than every pattern, or a table with no routes, has no
    // slot.
    if (segs.size() >= routes.by_length.size()) return nullptr;
    const RouteEntry* best = nullptr;
    for (std::size_t i : routes.by_length[segs.size()]) {
        const RouteEntry& e = routes.entries[i];
        // Only a strictly better entry replaces the best so far, so of two entries that rank equal
        // the one added first stays.
        if (matches(e.segments, segs) && (!best || outranks(e.segments, best->segments))) best = &e;
    }
    return best;
}

}  // namespace

// Answers which route would be chosen without running any handler or layer. It differs from
// dispatch on a segment that does not decode: here the raw text is kept, while dispatch replies
// 400.
Router::Match Router::match(std::string_view method, std::string_view path) const {
    Match m;
    auto segs = split_path(path);
    const RouteEntry* e = best_entry(impl_->routes, segs);
    if (!e) return m;
    m.pattern = e->pattern;
    for (std::size_t i = 0; i < segs.size(); ++i)
        if (e->segments[i].param) {
            auto decoded = percent_decode_utf8(segs[i]);
            m.params.emplace_back(e->segments[i].text, decoded ? std::move(*decoded) : std::string(segs[i]));
        }
    if (find_endpoint(*e, method)) {
        m.kind = Match::Kind::Found;
    } else {
        m.kind = Match::Kind::MethodNotAllowed;
        m.allow = allow_list(*e);
    }
    return m;
}

namespace {

Task<Response> dispatch(const RouteTable& routes, Request& req) {
    auto segs = split_path(req.path);
    const RouteEntry* e = best_entry(routes, segs);
    // The method and path are echoed as received, so their bytes are repaired to keep the reply UTF-8 text.
    if (!e) co_return Response::text(404, "no route for " + utf8_lossy(req.path));
    // The method is looked up only in the best entry, and before parameters are decoded, so a
    // wrong method gives 405 even when a segment is badly encoded.
    const Endpoint* ep = find_endpoint(*e, req.method);
    if (!ep) {
        auto r = Response::text(405, "method " + utf8_lossy(req.method) + " is not allowed on " + utf8_lossy(req.path));
        r.headers.set("allow", allow_list(*e));
        co_return r;
    }
    std::vector<std::pair<std::string, std::string>> params;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        if (!e->segments[i].param) continue;
        // Decoding comes after splitting, so an encoded slash stays within its parameter:
        // "/files/a%2Fb" on "/files/:name" gives "a/b".
        auto decoded = percent_decode_utf8(segs[i]);
        if (!decoded)
            co_return Response::text(400, "path parameter `" + e->segments[i].text + "` is not valid UTF-8 once decoded");
        params.emplace_back(e->segments[i].text, std::move(*decoded));
    }
    // "/" and the segments below the prefix, empty ones kept: at the top level this is the path itself.
    std::string route_path = "/";
    // For "/api/users/7" with one prefix segment the loop starts at "users" and builds "/users/7".
    // A path that is just the prefix leaves "/". Segments are added as received, still
    // percent-encoded.
    for (std::size_t i = ep->prefix_segments; i < segs.size(); ++i) {
        if (i > ep->prefix_segments) route_path += '/';
        route_path.append(segs[i]);
    }
    // Has to come before the handler runs, since param(), route_path and the limit that body()
    // applies all come from here.
    req.set_route(std::move(params), std::move(route_path), ep->options.body_limit);
    co_return co_await (*ep->handler)(req);
}

}  // namespace

// Runs the layers from the last added inwards, then dispatch. The task works on `req` and on this
// router's table by reference, so both must outlive it, and routes must not be added meanwhile, as
// that can move the entries dispatch points into.
Task<Response> Router::handle(Request& req) const { return (*impl_->chain)(req); }

}  // namespace fdn::http
