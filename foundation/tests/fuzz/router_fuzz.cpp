// libFuzzer target for the router's path matching. The input is a route table and requests, one a
// line: a first line that names a prefix to nest the table under (or anything else to serve it at the
// top), then "METHOD PATTERN" lines up to an empty line, then "METHOD TARGET" lines. Every request is
// matched by the router and by the plain rule written out below (the patterns of the path's length
// that match it, static segments before parameters from the left, the first registered among equals),
// and then served: both must agree on the route, its parameters, its Allow list, the reply of a miss
// and what the handler is given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/http_server.hpp"
#include "foundation/utf8.hpp"
#include "fuzz_checks.hpp"

using fuzz::require;
namespace http = fdn::http;

namespace {

constexpr std::size_t kMaxRoutes = 32;
constexpr std::size_t kMaxRequests = 32;

std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> out;
    for (;;) {
        auto cut = text.find(at);
        out.push_back(text.substr(0, cut));
        if (cut == std::string_view::npos) return out;
        text.remove_prefix(cut + 1);
    }
}

// A path's segments the way the router documents them: none unless it starts with "/", empty ones kept.
std::vector<std::string_view> segments_of(std::string_view path) {
    if (path.empty() || path.front() != '/') return {};
    return split(path.substr(1), '/');
}

bool is_param(std::string_view segment) { return !segment.empty() && segment.front() == ':'; }

// A pattern the router takes without calling it a fault of the table: it starts with "/" and names
// every parameter.
bool valid_pattern(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/') return false;
    for (auto s : segments_of(pattern))
        if (s == ":") return false;
    return true;
}

struct Route {
    std::string pattern;  // as served: the nest prefix joined on
    std::vector<std::string> methods;
};

struct Expected {
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;  // decoded, or the raw segment
    bool decodes = true;                                      // every parameter decodes to UTF-8
};

Expected expect(const std::vector<Route>& routes, std::string_view path) {
    const auto segs = segments_of(path);
    Expected best;
    std::vector<bool> best_key;
    for (const Route& r : routes) {
        const auto pat = segments_of(r.pattern);
        if (pat.size() != segs.size() || segs.empty()) continue;
        bool match = true;
        std::vector<bool> key;
        for (std::size_t i = 0; i < segs.size() && match; ++i) {
            key.push_back(is_param(pat[i]));
            match = is_param(pat[i]) ? !segs[i].empty() : pat[i] == segs[i];
        }
        if (!match || (best.route && !(key < best_key))) continue;
        best.route = &r;
        best_key = std::move(key);
    }
    if (!best.route) return best;
    const auto pat = segments_of(best.route->pattern);
    for (std::size_t i = 0; i < segs.size(); ++i) {
        if (!is_param(pat[i])) continue;
        auto decoded = http::percent_decode_utf8(segs[i]);
        if (!decoded) best.decodes = false;
        best.params.emplace_back(std::string(pat[i].substr(1)), decoded ? *decoded : std::string(segs[i]));
    }
    return best;
}

bool has_method(const Route& r, std::string_view method) {
    for (auto& m : r.methods)
        if (m == method) return true;
    return false;
}

std::string allow_of(const Route& r) {
    std::string out;
    for (auto& m : r.methods) out += (out.empty() ? "" : ",") + m;
    if (has_method(r, "GET") && !has_method(r, "HEAD")) out += ",HEAD";
    return out;
}

// What the last handler that ran was given.
struct Seen {
    std::string pattern;
    std::string route_path;
    std::vector<std::pair<std::string, std::string>> params;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto lines = split(fuzz::text_of(data, size), '\n');

    // The nest prefix, as Router::nest takes it: trailing "/"s dropped, then it must start with "/" and,
    // being the start of every pattern under it, name its parameters.
    std::optional<std::string> prefix;
    std::size_t prefix_segments = 0;
    {
        std::string p(lines[0]);
        while (!p.empty() && p.back() == '/') p.pop_back();
        if (valid_pattern(p)) {
            prefix_segments = segments_of(p).size();
            prefix = std::move(p);
        }
    }

    std::vector<Route> routes;
    routes.reserve(kMaxRoutes);
    http::Router table;
    Seen seen;
    std::size_t at = 1;
    for (; at < lines.size() && !lines[at].empty(); ++at) {
        const auto space = lines[at].find(' ');
        if (space == std::string_view::npos || space == 0) continue;
        const std::string method(lines[at].substr(0, space));
        const std::string pattern(lines[at].substr(space + 1));
        if (!valid_pattern(pattern) || method.find(' ') != std::string::npos) continue;
        const std::string served = !prefix ? pattern : pattern == "/" ? *prefix : *prefix + pattern;
        Route* route = nullptr;
        for (auto& r : routes)
            if (r.pattern == served) route = &r;
        if (route && has_method(*route, method)) continue;
        if (!route) {
            if (routes.size() == kMaxRoutes) continue;
            route = &routes.emplace_back(Route{served, {}});
        }
        route->methods.push_back(method);
        table.route(method, pattern, [&seen, served](http::Request& req) -> http::Task<http::Response> {
            seen = {served, req.route_path, req.params()};
            co_return http::Response::empty(204);
        });
    }
    http::Router router;
    if (prefix) router.nest(*prefix, std::move(table));
    else router.merge(std::move(table));
    std::size_t methods = 0;
    for (auto& r : routes) methods += r.methods.size();
    require(router.route_count() == methods, "the router counts every method of every route");

    std::size_t served = 0;
    for (++at; at < lines.size() && served < kMaxRequests; ++at, ++served) {
        const auto space = lines[at].find(' ');
        if (space == std::string_view::npos) continue;
        const std::string method(lines[at].substr(0, space));
        const std::string target(lines[at].substr(space + 1));
        auto req = http::Request::make(method, target);
        const std::string path = req.path;

        const Expected want = expect(routes, path);
        const auto match = router.match(method, path);
        if (!want.route) {
            require(match.kind == http::Router::Match::Kind::NotFound, "a path no pattern matches is not found");
        } else {
            require(match.kind != http::Router::Match::Kind::NotFound, "a path a pattern matches is found");
            require(match.pattern == want.route->pattern, "the route is the one the ranking picks");
            require(match.params == want.params, "the parameters are the path's segments, decoded");
            const bool allowed = has_method(*want.route, method) || (method == "HEAD" && has_method(*want.route, "GET"));
            require((match.kind == http::Router::Match::Kind::Found) == allowed, "a route serves exactly its methods");
            if (!allowed) require(match.allow == allow_of(*want.route), "the Allow list names the route's methods");
        }

        seen = {};
        const auto reply = http::handle_blocking(router, req);
        if (!want.route) {
            require(reply.status == 404 && reply.body == "no route for " + fdn::utf8_lossy(path),
                    "a miss is 404 naming the path");
            require(fdn::is_valid_utf8(reply.body), "a miss's reply is UTF-8");
        } else if (match.kind != http::Router::Match::Kind::Found) {
            require(reply.status == 405 && reply.headers.get("allow") == match.allow,
                    "a method the route lacks is 405 with its Allow list");
            require(fdn::is_valid_utf8(reply.body), "a 405 reply is UTF-8");
        } else if (!want.decodes) {
            require(reply.status == 400 && seen.pattern.empty(), "a parameter that is not UTF-8 is refused unserved");
        } else {
            require(reply.status == 204 && seen.pattern == want.route->pattern, "the matched route's handler runs");
            require(seen.params == want.params, "the handler gets the parameters");
            const auto segs = segments_of(path);
            std::string below = "/";
            for (std::size_t i = prefix_segments; i < segs.size(); ++i) {
                if (i > prefix_segments) below += '/';
                below += segs[i];
            }
            require(seen.route_path == below, "the handler's route path is the path below the prefix");
        }
    }
    return 0;
}
