// Query strings, path segments, JSON request bodies and the loopback request check.
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include <algorithm>

#include "foundation/http_server.hpp"
#include "foundation/reply_parts.hpp"
#include "foundation/text.hpp"
#include "foundation/url.hpp"

namespace fdn::http {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes "%XX"; a "%" without two hex digits after it is kept as it is.
std::string percent_bytes(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plus_is_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
        case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string form_decode(std::string_view text) { return utf8_lossy(percent_bytes(text, true)); }

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(form_decode(piece), std::string());
        else
            out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
    return out;
}

std::string form_encode(std::string_view text) {
    static constexpr boost::urls::grammar::lut_chars kFormUnreserved =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._";
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    return boost::urls::encode(utf8_lossy(text), kFormUnreserved, opts);
}

std::string form_serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += form_encode(name);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

std::expected<std::uint64_t, std::string> query_u64(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected("invalid digit found in string");
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::unexpected("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

Error query_error(std::string_view message) {
    return Error("Failed to deserialize query string: " + std::string(message), 400);
}

Response query_rejection(std::string_view message) { return body_rejection(query_error(message)); }

Result<std::string> percent_decode_utf8(std::string_view text) {
    std::string bytes = percent_bytes(text, false);
    if (!is_valid_utf8(bytes)) return fail("not valid UTF-8", 400);
    return bytes;
}

// ---- JSON request bodies -----------------------------------------------------------------------------

namespace {

struct MediaType {
    std::string_view type;
    std::string_view subtype;
};

// A media type by the grammar of HTTP (RFC 9110, 8.3.1):
//   media-type = type "/" subtype *( OWS ";" OWS [ parameter ] )
//   parameter  = token "=" ( token / quoted-string )
// where type, subtype and parameter names are tokens and OWS is any run of spaces and tabs. White
// space around the whole value belongs to the header field, not to the media type. Boost.Beast's
// param_list is not used: it stops quietly at the first byte it cannot read and takes names without
// values, so it cannot tell a broken value from a good one.
std::optional<MediaType> parse_media_type(std::string_view v) {
    auto is_ows = [](char c) { return c == ' ' || c == '\t'; };
    while (!v.empty() && is_ows(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_ows(v.back())) v.remove_suffix(1);
    std::size_t i = 0;
    const std::size_t n = v.size();
    auto token = [&] {
        std::size_t start = i;
        while (i < n && is_tchar(v[i])) ++i;
        return v.substr(start, i - start);
    };
    auto skip_ows = [&] {
        while (i < n && is_ows(v[i])) ++i;
    };
    // A quoted string from its opening quote: any byte but an unescaped quote; "\" escapes one byte.
    auto quoted_string = [&] {
        for (++i; i < n; ++i) {
            if (v[i] == '"') {
                ++i;
                return true;
            }
            if (v[i] == '\\' && ++i >= n) return false;
        }
        return false;
    };
    MediaType mt;
    mt.type = token();
    if (mt.type.empty() || i >= n || v[i] != '/') return std::nullopt;
    ++i;
    mt.subtype = token();
    if (mt.subtype.empty()) return std::nullopt;
    for (;;) {
        skip_ows();
        if (i >= n) return mt;
        if (v[i] != ';') return std::nullopt;
        ++i;
        skip_ows();
        if (i >= n || v[i] == ';') continue;  // an empty parameter
        if (token().empty() || i >= n || v[i] != '=') return std::nullopt;
        ++i;
        if (i < n && v[i] == '"') {
            if (!quoted_string()) return std::nullopt;
        } else if (token().empty()) {
            return std::nullopt;
        }
    }
}

}  // namespace

bool is_json_media_type(std::string_view v) {
    for (char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    auto mt = parse_media_type(v);
    if (!mt || !iequals(mt->type, "application")) return false;
    // "json", or a subtype with the structured-syntax suffix "+json" ("vnd.api+json", "merge-patch+json").
    constexpr std::string_view suffix = "+json";
    const std::string_view sub = mt->subtype;
    return iequals(sub, "json") ||
           (sub.size() > suffix.size() && iequals(sub.substr(sub.size() - suffix.size()), suffix));
}

bool is_json_content_type(const Headers& headers) {
    auto v = headers.get("content-type");
    return v && is_json_media_type(*v);
}

Response body_rejection(const Error& error) {
    Response reply = Response::text(error.status ? error.status : 400, error.text);
    for (const auto& [name, value] : reply_parts_of(error).headers) reply.headers.set(name, value);
    return reply;
}

Task<Result<std::string_view>> read_json_body(Request& req, std::size_t limit, JsonMediaTypeCheck is_json) {
    auto type = req.headers.get("content-type");
    if (!type || !is_json(*type)) co_return fail(std::string(kJsonContentTypeRejection), 415);
    auto body = co_await req.body();
    if (!body) {
        const int status = body.error().status ? body.error().status : 400;
        co_return fail(std::move(body.error()).with_status(status));
    }
    if (body->size() > limit) co_return fail("Failed to buffer the request body: length limit exceeded", 413);
    co_return *body;
}

// ---- Loopback-only services --------------------------------------------------------------------------

bool is_loopback_host(std::string_view h) {
    std::string_view host, port;
    if (!h.empty() && h.front() == '[') {
        auto close = h.find(']');
        if (close == std::string_view::npos) return false;
        host = h.substr(0, close + 1);
        auto rest = h.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else {
        auto colon = h.find(':');
        host = h.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = h.substr(colon + 1);
            if (port.empty()) return false;
        }
    }
    if (port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return host == "127.0.0.1" || iequals(host, "localhost") || host == "[::1]";
}

bool is_loopback_origin(std::string_view origin) {
    // An origin is scheme, host and port only. The parsed URL has the path "/" whether or not the
    // text had one, and drops an empty "@", so the text is checked for what may not follow the
    // scheme, and for blanks and controls, which the parser would skip.
    auto scheme_end = origin.find(':');
    if (scheme_end == std::string_view::npos || origin.find_first_of("/\\?#@", scheme_end + 3) != std::string_view::npos)
        return false;
    if (std::any_of(origin.begin(), origin.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
        return false;
    auto url = parse_url(origin);
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) return false;
    return url->host() == "127.0.0.1" || url->host() == "localhost" || url->host() == "[::1]";
}

// Header values may hold any byte above 0x7F; the ones echoed here are repaired so that the refusal
// stays UTF-8 text. Every request passes here: walks over the headers, nothing copied.
std::optional<std::string> loopback_host_refusal(const Request& req) {
    std::optional<std::string_view> host;
    for (auto& [name, value] : req.headers.items()) {
        if (!iequals(name, "host")) continue;
        if (host) return "request refused: it has more than one Host header";
        host = value;
    }
    if (!host) return "request refused: it has no Host header, and only loopback hosts are served";
    if (!is_loopback_host(*host)) return "request refused: Host `" + utf8_lossy(*host) + "` is not a loopback name";
    return std::nullopt;
}

std::optional<std::string> loopback_refusal(const Request& req) {
    if (auto refusal = loopback_host_refusal(req)) return refusal;
    for (auto& [name, value] : req.headers.items()) {
        if (iequals(name, "origin") && !is_loopback_origin(value))
            return "request refused: Origin `" + utf8_lossy(value) + "` is not a loopback origin";
    }
    for (auto& [name, value] : req.headers.items()) {
        if (iequals(name, "sec-fetch-site") && iequals(value, "cross-site"))
            return std::string("request refused: cross-site requests are not served");
    }
    return std::nullopt;
}

}  // namespace fdn::http
