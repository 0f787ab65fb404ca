// libFuzzer target for the browser guard in front of re-diru's route table. The input is a request:
// a first line "METHOD TARGET", a second line with the service's own port, then "Name: value" header
// lines. The guard's verdict must be the one its rules give, written out plainly below: one Host
// header with a loopback name; for all but the page "/", every Origin a loopback origin and no
// Sec-Fetch-Site "cross-site"; and a request that changes state and carries a browser's marks only
// from the service's own origin with Sec-Fetch-Site "same-origin" or "none". The name case of headers
// changes nothing. Over the real route table (served on port 3510) a refusal is the guard's reply; a
// request let through is matched, and answered when no handler would run: 404 for no route, 405 with
// the route's Allow list.
// A route found keeps its parameters when they are sent percent-encoded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/http_server.hpp"
#include "foundation/json.hpp"
#include "foundation/text.hpp"
#include "foundation/utf8.hpp"
#include "fuzz_checks.hpp"
#include "main/routes.hpp"
#include "service_core/loopback_guard.hpp"

using fuzz::require;
namespace http = fdn::http;

namespace {

constexpr std::size_t kMaxHeaders = 24;
constexpr std::uint16_t kTablePort = 3510;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool digits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

// A Host value naming this machine: 127.0.0.1, localhost (any case) or [::1], with an optional port
// of one to five digits.
bool loopback_host(std::string_view h) {
    for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
        if (h.size() < name.size() || !fdn::iequals(h.substr(0, name.size()), name)) continue;
        if (name != "localhost" && h.substr(0, name.size()) != name) continue;
        const auto rest = h.substr(name.size());
        if (rest.empty()) return true;
        if (rest.front() == ':' && rest.size() >= 2 && rest.size() <= 6 && digits(rest.substr(1))) return true;
    }
    return false;
}

bool own_origin(std::string_view origin, std::uint16_t port) {
    const std::string suffix = port == 80 ? "" : ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix ||
           origin == "http://[::1]" + suffix;
}

// Whether the guard lets the request through, by its rules.
bool passes(const http::Request& req, std::uint16_t port) {
    std::vector<std::string_view> hosts, origins, sites;
    bool marked = false;
    for (auto& [name, value] : req.headers.items()) {
        if (fdn::iequals(name, "host")) hosts.push_back(value);
        if (fdn::iequals(name, "origin")) origins.push_back(value), marked = true;
        if (fdn::iequals(name, "sec-fetch-site")) sites.push_back(value);
        if (name.size() >= 10 && fdn::iequals(name.substr(0, 10), "sec-fetch-")) marked = true;
    }
    if (hosts.size() != 1 || !loopback_host(hosts[0])) return false;
    const bool reads = req.method == "GET" || req.method == "HEAD";
    if (reads && req.path == "/") return true;
    for (auto o : origins)
        if (!http::is_loopback_origin(o)) return false;
    for (auto s : sites)
        if (fdn::iequals(s, "cross-site")) return false;
    if (reads || !marked) return true;
    if (origins.empty() || !own_origin(origins[0], port)) return false;
    return sites.empty() || sites[0] == "same-origin" || sites[0] == "none";
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string percent_encoded(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::vector<std::string_view> segments_of(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    for (;;) {
        auto cut = path.find('/');
        out.push_back(path.substr(0, cut));
        if (cut == std::string_view::npos) return out;
        path.remove_prefix(cut + 1);
    }
}

// A refusal of the guard: 403 in the plain error form, its text UTF-8.
void check_refusal(const http::Response& reply) {
    require(reply.status == 403, "a refused request is answered 403");
    auto body = fdn::json::parse_value(reply.body);
    require(body.has_value() && body->is_object(), "a refusal is a JSON object");
    const auto* error = body->find("error");
    const auto* ok = body->find("ok");
    require(error && error->is_string() && !error->as_string().empty(), "a refusal says why");
    require(ok && ok->is_bool() && !ok->as_bool(), "a refusal is not ok");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::text_of(data, size);
    auto next_line = [&text]() -> std::optional<std::string_view> {
        if (text.data() == nullptr) return std::nullopt;
        auto cut = text.find('\n');
        auto line = text.substr(0, cut);
        text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
        return line;
    };
    const auto first = next_line();
    if (!first) return 0;
    const auto space = first->find(' ');
    if (space == std::string_view::npos) return 0;
    const std::string method(first->substr(0, space));
    const std::string target(first->substr(space + 1));
    std::uint16_t port = kTablePort;
    if (auto line = next_line(); line && !line->empty() && line->size() <= 5 && digits(*line))
        port = static_cast<std::uint16_t>(std::stoul(std::string(*line)) % 65536);
    http::Headers headers, shouted;
    while (auto line = next_line()) {
        if (headers.size() == kMaxHeaders) break;
        const auto colon = line->find(':');
        if (colon == std::string_view::npos) continue;
        const auto name = line->substr(0, colon);
        const auto value = trim(line->substr(colon + 1));
        headers.add(std::string(name), std::string(value));
        shouted.add(upper(name), std::string(value));
    }

    auto req = http::Request::make(method, target, headers);
    const bool want = passes(req, port);

    http::Router guard_only;
    guard_only.layer(rediru::loopback_guard(port));
    const auto verdict = http::handle_blocking(guard_only, req);
    if (want) require(verdict.status == 404, "a request the rules let through passes the guard");
    else check_refusal(verdict);
    auto loud = http::Request::make(method, target, shouted);
    require(http::handle_blocking(guard_only, loud).status == verdict.status, "header names' case changes nothing");

    // The service's table, for the one port it is built with (building it is most of an input's cost).
    static const http::Router table = [] {
        rediru::ServiceParts parts;  // no subsystem: nothing here may reach a handler
        parts.port = kTablePort;
        return rediru::build_router(parts);
    }();
    if (!passes(req, kTablePort)) {
        auto again = http::Request::make(method, target, headers);
        const auto reply = http::handle_blocking(table, again);
        check_refusal(reply);
        if (port == kTablePort) require(reply.body == verdict.body, "the table's refusal is the guard's");
        return 0;
    }

    const auto match = table.match(method, req.path);
    using Kind = http::Router::Match::Kind;
    if (match.kind != Kind::Found) {
        auto again = http::Request::make(method, target, headers);
        const auto reply = http::handle_blocking(table, again);
        require(fdn::is_valid_utf8(reply.body), "a miss's reply is UTF-8");
        if (match.kind == Kind::NotFound) {
            require(reply.status == 404, "a path of no route is 404");
        } else {
            require(reply.status == 405 && reply.headers.get("allow") == match.allow && !match.allow.empty(),
                    "a method the route lacks is 405 with its Allow list");
        }
        return 0;
    }

    if (method == "GET") {
        const auto head = table.match("HEAD", req.path);
        require(head.kind == Kind::Found && head.pattern == match.pattern, "HEAD is served where GET is");
    }
    const auto pattern = segments_of(match.pattern);
    const auto path = segments_of(req.path);
    require(pattern.size() == path.size(), "a route found has the path's length");
    std::string encoded;
    bool decodes = true;
    std::size_t param = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        encoded += '/';
        if (pattern[i].empty() || pattern[i].front() != ':') {
            require(pattern[i] == path[i], "a route's static segments are the path's");
            encoded += path[i];
            continue;
        }
        require(!path[i].empty() && param < match.params.size(), "a parameter takes one segment");
        auto decoded = http::percent_decode_utf8(path[i]);
        decodes = decodes && decoded.has_value();
        require(match.params[param].first == pattern[i].substr(1) &&
                    match.params[param].second == (decoded ? *decoded : std::string(path[i])),
                "a parameter is its segment, decoded");
        encoded += percent_encoded(match.params[param].second);
        ++param;
    }
    require(param == match.params.size(), "every parameter is the route's");
    if (decodes) {
        const auto same = table.match(method, encoded);
        require(same.kind == Kind::Found && same.pattern == match.pattern && same.params == match.params,
                "a route's parameters sent percent-encoded find the same route");
    }
    return 0;
}
