// Absolute URLs with the URL Standard's reading on top of Boost.URL. The text is cut into scheme,
// authority, path, query and fragment the way the Standard cuts it (Boost.URL 1.81 alone reads
// "http://127.0.0.1.example.com/" as host 127.0.0.1 followed by a path, and "http://a@b@c/" as host
// b), each part is normalised and percent-encoded here, and the result is handed to Boost.URL,
// which checks it against RFC 3986 and holds it.
#include "foundation/url.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <vector>

#include "foundation/text.hpp"
#include "idna.hpp"

namespace fdn {

namespace urls = boost::urls;

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool scheme_is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// The Standard's input clean-up: C0 controls and spaces around the URL, tabs and newlines anywhere.
std::string cleaned(std::string_view text) {
    auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

// The characters each part may carry raw: RFC 3986's sets, less what the Standard encodes in
// addition (";" and "=" in credentials, "'" in special queries).
constexpr auto kUserinfoChars = urls::unreserved_chars + "!$&'()*+,";
constexpr auto kOpaqueHostChars = urls::unreserved_chars + urls::sub_delim_chars;
constexpr auto kPathChars = urls::pchars + '/';
constexpr auto kQueryChars = urls::pchars + '/' + '?';
constexpr auto kSpecialQueryChars = kQueryChars - '\'';

// Percent-encodes, in upper-case hex, every byte not in `allowed` except the "%" of an escape;
// a "%" not followed by two hex digits becomes "%25".
std::string escaped(std::string_view text, const urls::grammar::lut_chars& allowed) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool escape = c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
        if (escape || allowed(c)) {
            out += c;
        } else {
            auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

// ---- IPv4 ----------------------------------------------------------------------------------------------

// One part of an IPv4 host: "0x" hex, "0" octal or decimal; none when it is not a number. Values
// past 2^32 are clamped there, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    constexpr std::uint64_t kCap = std::uint64_t(1) << 32;
    std::uint64_t value = 0;
    for (char c : part) {
        int d = is_digit(c) ? c - '0' : (is_hex(c) ? lower(c) - 'a' + 10 : 99);
        if (d >= radix) return std::nullopt;
        value = std::min(kCap, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d));
    }
    return value;
}

std::vector<std::string_view> dot_parts(std::string_view host) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = host.find('.');
        parts.push_back(host.substr(0, dot));
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    // One trailing dot is allowed: "127.0.0.1." is 127.0.0.1.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// Whether a domain is to be read as IPv4: its last label is a number in any of the IPv4 forms.
bool ends_in_number(std::string_view host) {
    auto last = dot_parts(host).back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value();
}

Result<urls::ipv4_address> parse_ipv4(std::string_view host) {
    auto invalid = [&] { return fail("invalid IPv4 address `" + std::string(host) + "`"); };
    auto parts = dot_parts(host);
    if (parts.size() > 4) return invalid();
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return invalid();
        numbers.push_back(*n);
    }
    // Every part but the last is one byte; the last fills the bytes that are left.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return invalid();
    if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size())))) return invalid();
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return urls::ipv4_address(static_cast<std::uint32_t>(address));
}

// ---- IPv6 ----------------------------------------------------------------------------------------------

// The Standard's form: lower-case hex without leading zeros, the first longest run of two or more
// zero pieces written "::", and no dotted-decimal tail (Boost.URL writes "::ffff:1.2.3.4" and
// shortens single zero pieces).
std::string ipv6_text(const urls::ipv6_address& address) {
    auto bytes = address.to_bytes();
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    std::size_t best = 8, best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j == i ? i + 1 : j;
    }
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        char buf[8];
        auto end = std::to_chars(buf, buf + sizeof buf, pieces[i], 16).ptr;
        out.append(buf, end);
        if (i != 7) out += ':';
    }
    return out;
}

Result<std::string> parse_ipv6(std::string_view bracketed) {
    auto inner = bracketed.substr(1, bracketed.size() - 2);
    auto address = urls::parse_ipv6_address(inner);
    if (!address) return fail("invalid IPv6 address `" + std::string(bracketed) + "`");
    return "[" + ipv6_text(*address) + "]";
}

// ---- Hosts ---------------------------------------------------------------------------------------------

bool is_forbidden_host_char(char c) {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_char(char c) {
    auto b = static_cast<unsigned char>(c);
    return is_forbidden_host_char(c) || b < 0x20 || c == '%' || b == 0x7F;
}

// A host as URI text. A name is set through Boost.URL's setter after the rest is parsed, since
// Boost.URL 1.81's parser takes the IPv4-looking start of a name such as "127.0.0.1.example.com"
// for the whole host; IP addresses go into the text, as the setters would rewrite them in their
// own form.
struct Host {
    std::string text;
    bool is_name = false;
};

Result<Host> ipv6_host(std::string_view host) {
    if (!host.ends_with(']')) return fail("invalid IPv6 address `" + std::string(host) + "`");
    return Host{TRY(parse_ipv6(host))};
}

// The host of a special URL: IPv6, IPv4 in any form, or a domain in its ASCII form.
Result<Host> special_host(std::string_view host) {
    if (host.starts_with('[')) return ipv6_host(host);
    auto forbidden = [&] { return fail("host `" + std::string(host) + "` holds a character hosts may not have"); };
    auto pct = urls::make_pct_string_view(host);
    if (!pct) return forbidden();
    auto domain = domain_to_ascii(pct->decode());
    if (!domain) return fail(Error::context("host `" + std::string(host) + "`", std::move(domain.error())));
    // After the mapping: a full-width "／" or "＠" is one of these by then.
    for (char c : *domain)
        if (is_forbidden_domain_char(c)) return forbidden();
    if (ends_in_number(*domain)) return Host{TRY(parse_ipv4(*domain)).to_string()};
    return Host{std::move(*domain), true};
}

// The host of another scheme is kept as given, only checked and percent-encoded.
Result<Host> opaque_host(std::string_view host) {
    if (host.starts_with('[')) return ipv6_host(host);
    for (char c : host)
        if (is_forbidden_host_char(c)) return fail("host `" + std::string(host) + "` holds a character hosts may not have");
    return Host{escaped(host, kOpaqueHostChars), true};
}

// ---- Paths ---------------------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// "/a/./b/../c" -> "/a/c"; a trailing "." or ".." leaves a trailing "/". `path` is empty or starts
// with "/"; the result is empty only when `path` is and `special` is false.
std::string resolved_path(std::string_view path, bool special) {
    if (path.empty()) return special ? "/" : "";
    std::vector<std::string_view> out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        auto segment = path.substr(0, slash);
        bool last = slash == std::string_view::npos;
        if (is_double_dot(segment)) {
            if (!out.empty()) out.pop_back();
            if (last) out.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) out.emplace_back();
        } else {
            out.push_back(segment);
        }
        if (last) break;
        path.remove_prefix(slash + 1);
    }
    std::string joined;
    for (auto segment : out) {
        joined += '/';
        joined += segment;
    }
    return joined;
}

Result<std::uint16_t> port_number(std::string_view text) {
    auto invalid = [&] { return fail("invalid port `" + std::string(text) + "`"); };
    if (!std::all_of(text.begin(), text.end(), is_digit)) return invalid();
    std::size_t digits = text.find_first_not_of('0');
    if (digits == std::string_view::npos) return std::uint16_t(0);
    if (text.size() - digits > 5) return invalid();
    unsigned value = 0;
    std::from_chars(text.data() + digits, text.data() + text.size(), value);
    if (value > 65535) return invalid();
    return static_cast<std::uint16_t>(value);
}

// Path, query and fragment as URI text.
std::string tail_text(std::string_view path, const std::optional<std::string>& query,
                      const std::optional<std::string>& fragment, bool special) {
    std::string out = escaped(path, kPathChars);
    if (query) out += "?" + escaped(*query, special ? kSpecialQueryChars : kQueryChars);
    if (fragment) out += "#" + escaped(*fragment, kQueryChars);
    return out;
}

struct Authority {
    std::string_view user, password, host;
    std::optional<std::string_view> port;
};

// "user:password@host:port", split at the last "@" and at the first ":" after the host.
Result<Authority> split_authority(std::string_view authority) {
    Authority a;
    std::string_view host_port = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        host_port = authority.substr(at + 1);
        auto sep = userinfo.find(':');
        a.user = userinfo.substr(0, sep);
        if (sep != std::string_view::npos) a.password = userinfo.substr(sep + 1);
    }
    a.host = host_port;
    std::size_t host_end = host_port.starts_with('[') ? host_port.find(']') : 0;
    if (host_end == std::string_view::npos) return fail("invalid IPv6 address `" + std::string(host_port) + "`");
    if (auto pc = host_port.find(':', host_end); pc != std::string_view::npos) {
        a.host = host_port.substr(0, pc);
        a.port = host_port.substr(pc + 1);
    }
    return a;
}

// "user:password@host:port" as URI text, with a host name left out and put in `name`.
Result<std::string> authority_text(const Authority& a, std::string_view scheme, bool special,
                                   std::optional<std::string>& name) {
    const bool has_extras = !a.user.empty() || !a.password.empty() || (a.port && !a.port->empty());
    Host host;
    if (scheme == "file") {
        if (has_extras) return fail("a file URL cannot carry credentials or a port");
        if (!a.host.empty()) host = TRY(special_host(a.host));
        if (host.text == "localhost") host = {};
    } else {
        if (a.host.empty() && (special || has_extras)) return fail("missing host");
        host = TRY(special ? special_host(a.host) : opaque_host(a.host));
    }
    std::string out;
    if (!a.user.empty() || !a.password.empty()) {
        out += escaped(a.user, kUserinfoChars);
        if (!a.password.empty()) out += ":" + escaped(a.password, kUserinfoChars);
        out += '@';
    }
    if (host.is_name) name = std::move(host.text);
    else out += host.text;
    if (a.port && !a.port->empty()) {
        auto number = TRY(port_number(*a.port));
        if (number != default_port(scheme)) out += ":" + std::to_string(number);
    }
    return out;
}

Result<urls::url> build(std::string_view input) {
    std::string text = cleaned(input);

    // Scheme: a letter, then letters, digits, "+", "-" or "."; no scheme makes a relative URL.
    std::size_t colon = 0;
    while (colon < text.size() &&
           (is_alpha(text[colon]) || (colon > 0 && (is_digit(text[colon]) || text[colon] == '+' ||
                                                    text[colon] == '-' || text[colon] == '.'))))
        ++colon;
    if (colon == 0 || colon == text.size() || text[colon] != ':') return fail("relative URL without a base");
    const std::string scheme = ascii_lower(std::string_view(text).substr(0, colon));
    const bool special = scheme_is_special(scheme);
    std::string rest = text.substr(colon + 1);

    std::optional<std::string> fragment, query;
    if (auto hash = rest.find('#'); hash != std::string::npos) {
        fragment = rest.substr(hash + 1);
        rest.resize(hash);
    }
    if (auto question = rest.find('?'); question != std::string::npos) {
        query = rest.substr(question + 1);
        rest.resize(question);
    }
    if (special)
        for (auto& c : rest)
            if (c == '\\') c = '/';

    std::string path = rest;
    std::optional<std::string_view> authority;
    // A special scheme other than file names its host after any number of slashes, none included
    // ("http:host", "http:///host"): the Standard skips them all before the authority.
    const std::size_t host_at =
        special && scheme != "file" ? std::min(rest.find_first_not_of('/'), rest.size())
                                    : (rest.starts_with("//") ? 2 : std::string::npos);
    if (host_at != std::string::npos) {
        auto end = rest.find('/', host_at);
        authority = std::string_view(rest).substr(host_at, end == std::string::npos ? end : end - host_at);
        path = end == std::string::npos ? "" : rest.substr(end);
    } else if (scheme == "file") {
        authority = "";
        if (!path.starts_with('/')) path.insert(0, "/");
    }
    // A non-special URL without authority whose path does not start with "/" ("mailto:x") has an
    // opaque path: no segments, no dot rules.
    if (authority || path.starts_with('/')) path = resolved_path(path, special);

    // The URL goes to Boost.URL as text, all but a host name (see Host): its path setter writes "/"
    // as "/./" even when there is an authority. Without an authority a path starting "//" needs "/."
    // in front to stay a path.
    std::string uri = scheme + ":";
    std::optional<std::string> host_name;
    if (authority) uri += "//" + TRY(authority_text(TRY(split_authority(*authority)), scheme, special, host_name));
    else if (path.starts_with("//")) uri += "/.";
    uri += tail_text(path, query, fragment, special);
    auto parsed = urls::parse_uri(uri);
    if (!parsed) return fail("cannot be written as a URI");
    urls::url url(*parsed);
    if (host_name) url.set_encoded_host_name(*host_name);
    return url;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

Result<Url> parse_url(std::string_view text) {
    Result<urls::url> built;
    try {
        built = build(text);
    } catch (const std::exception&) {
        // The setters refuse only what the parts above let through by mistake.
        return fail("not a URL that can be written");
    }
    if (!built) return fail(std::move(built.error()));
    Url url;
    url.url_ = std::move(*built);
    return url;
}

namespace {

// `ref`, which names no scheme of its own, read against `base` (which has a host).
Result<Url> resolve_relative(const std::string& ref, const Url& base) {
    const bool special = base.is_special();
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    const urls::url_view view = base.view();
    const std::string prefix(view.encoded_origin());  // scheme and authority
    const std::string path(view.encoded_path());
    const std::string query = view.has_query() ? "?" + std::string(view.encoded_query()) : std::string();
    if (ref.size() >= 2 && is_slash(ref[0]) && is_slash(ref[1])) return parse_url(std::string(base.scheme()) + ":" + ref);
    if (!ref.empty() && is_slash(ref[0])) return parse_url(prefix + ref);
    if (ref.empty()) return parse_url(prefix + path + query);
    if (ref[0] == '?') return parse_url(prefix + path + ref);
    if (ref[0] == '#') return parse_url(prefix + path + query + ref);
    const auto last = path.rfind('/');
    return parse_url(prefix + (last == std::string::npos ? std::string("/") : path.substr(0, last + 1)) + ref);
}

}  // namespace

Result<Url> parse_url(std::string_view reference, const Url& base) {
    const std::string ref = cleaned(reference);
    std::size_t colon = 0;
    while (colon < ref.size() && (is_alpha(ref[colon]) || (colon > 0 && (is_digit(ref[colon]) || ref[colon] == '+' ||
                                                                          ref[colon] == '-' || ref[colon] == '.'))))
        ++colon;
    if (colon > 0 && colon < ref.size() && ref[colon] == ':') {
        // A special scheme equal to the base's (file aside) only marks the rest as relative to the
        // base: "http:next.json" is the base's folder plus "next.json", "http:/x" the base's origin
        // plus "/x", and "http://host/" stays an absolute URL. Any other scheme stands alone, where a
        // special one names its host after any number of slashes: "https:x" from an http base is
        // "https://x/".
        const std::string scheme = ascii_lower(std::string_view(ref).substr(0, colon));
        if (!base.has_host() || !scheme_is_special(scheme) || scheme == "file" || scheme != base.scheme())
            return parse_url(ref);
        return resolve_relative(ref.substr(colon + 1), base);
    }
    if (!base.has_host()) return fail("relative URL without a base");
    return resolve_relative(ref, base);
}

bool Url::is_special() const { return scheme_is_special(scheme()); }

bool Url::has_loopback_host() const {
    switch (url_.host_type()) {
        case urls::host_type::ipv4: return url_.host_ipv4_address().to_bytes()[0] == 127;
        case urls::host_type::ipv6: return url_.host_ipv6_address().is_loopback();
        case urls::host_type::name: {
            // Special hosts are lower-cased by the reader; other schemes keep theirs as written.
            const std::string name = ascii_lower(url_.encoded_host());
            return name == "localhost" || name.ends_with(".localhost");
        }
        default: return false;
    }
}

std::optional<std::uint16_t> Url::port() const {
    if (!url_.has_port() || url_.port().empty()) return std::nullopt;
    return url_.port_number();
}

std::optional<std::uint16_t> Url::port_or_default() const {
    if (auto p = port()) return p;
    return default_port(scheme());
}

std::optional<std::string_view> Url::query() const {
    if (!url_.has_query()) return std::nullopt;
    return std::string_view(url_.encoded_query());
}

std::optional<std::string_view> Url::fragment() const {
    if (!url_.has_fragment()) return std::nullopt;
    return std::string_view(url_.encoded_fragment());
}

Result<void> Url::set_port(std::optional<std::uint16_t> port) {
    if (!has_host() || host().empty()) return fail("cannot set a port on a URL without a host");
    if (scheme() == "file") return fail("a file URL cannot carry a port");
    if (!port || port == default_port(scheme())) url_.remove_port();
    else url_.set_port_number(*port);
    return {};
}

std::string Url::origin() const {
    if (scheme() == "blob") {
        auto inner = parse_url(path());
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
        return "null";
    }
    if (!default_port(scheme())) return "null";
    std::string out = std::string(scheme()) + "://" + std::string(host());
    if (auto p = port()) out += ":" + std::to_string(*p);
    return out;
}

}  // namespace fdn
