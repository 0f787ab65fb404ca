#pragma once
// Absolute URLs, read the way browsers read them (the URL Standard), held in a Boost.URL url whose
// text is the URL's serialisation. This is the one URL parser of the code base: anything that looks
// inside a URL, compares origins or builds one from parts goes through it.
//
// What the Standard does and Boost.URL alone does not, done here:
//  - scheme and, for the special schemes (http, https, ws, wss, ftp, file), the host percent-decoded
//    and brought to its ASCII form ("domain to ASCII": lower-cased, and a name with other letters or
//    a "xn--" label mapped by UTS #46 and punycoded, "ｌｏｃａｌｈｏｓｔ" becoming "localhost"; ICU
//    is opened by the first such name), or refused when that fails;
//  - special hosts that end in a number read as IPv4 in any of its forms ("0x7f.1", "127.1",
//    "0177.0.0.1") and written in dotted decimal, or refused when out of range ("0x100000000",
//    "1.2.3.4.5"); IPv6 hosts written in the Standard's compressed form;
//  - the scheme's default port dropped (http 80, https 443, ws 80, wss 443, ftp 21), an empty port
//    dropped, a port above 65535 refused;
//  - an empty query or fragment that is present ("?", "#") kept; empty credentials dropped;
//  - "." and ".." path segments (also as "%2e") resolved, an empty special path made "/";
//  - leading and trailing C0 controls and spaces, and tabs and newlines anywhere, ignored; "\" read
//    as "/" before the query in special URLs; the last "@" of the authority ends the credentials.
//
// Deliberately stricter than the Standard (each refused with a reason): a special URL without "//"
// and a host ("http:example.com", "http:///x"). Bytes the Standard would leave raw but a URI cannot carry ("|", "^", "{", "\" outside
// special paths, a "%" without two hex digits, a space in "mailto:" text, ...) are percent-encoded,
// so every serialisation is also a valid RFC 3986 URI.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "foundation/error.hpp"

namespace fdn {

class Url;

// Reads an absolute URL; fails with the reason ("relative URL without a base", "invalid port
// `99999`", "invalid IPv4 address `1.2.3.4.5`", ...).
Result<Url> parse_url(std::string_view text);

// Reads `reference` (a link or a Location value) against `base` the way the Standard reads a URL
// with a base: an absolute URL stands alone, but a special scheme (file aside) equal to the base's
// leaves the rest relative ("http:next.json" against "http://a/b/c" is "http://a/b/next.json",
// "http:/x" is "http://a/x"); "//host/..." takes the base's scheme; "/path", "?query"
// and "#fragment" replace the base's path, query or fragment; any other text replaces the last
// segment of the base's path; "\" counts as "/" there when the base is special. The result is read
// by parse_url, with its rules and refusals. A base without a host takes absolute URLs only.
Result<Url> parse_url(std::string_view reference, const Url& base);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21); none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

class Url {
public:
    // Lower-case, without the ":".
    std::string_view scheme() const { return url_.scheme(); }
    // http, https, ws, wss, ftp or file: the schemes whose hosts and paths have the Standard's rules.
    bool is_special() const;

    // The credentials, percent-encoded as written in the URL; empty when there are none.
    std::string_view username() const { return url_.encoded_user(); }
    std::string_view password() const { return url_.encoded_password(); }
    bool has_credentials() const { return !username().empty() || !password().empty(); }

    // Whether the URL has an authority ("//"); "mailto:x" and "javascript:..." have none.
    bool has_host() const { return url_.has_authority(); }
    // The host as written: a lower-case domain, dotted-decimal IPv4, "[...]" IPv6, or for other
    // schemes the host as given (percent-encoded). Empty for "file:///x".
    std::string_view host() const { return url_.encoded_host(); }
    // The one rule for a host that is this machine: "localhost" or a name under ".localhost" (which
    // the HTTP client resolves to loopback itself, never through a name server), an IPv4 address in
    // 127.0.0.0/8 (in whatever form it was written), or the IPv6 address ::1.
    bool has_loopback_host() const;
    // The explicit port; none when absent or equal to the scheme's default.
    std::optional<std::uint16_t> port() const;
    // The explicit port, else the scheme's default; none when neither exists.
    std::optional<std::uint16_t> port_or_default() const;

    // Percent-encoded path ("/" at least for special URLs); query and fragment without "?"/"#",
    // none when absent and "" when present but empty.
    std::string_view path() const { return url_.encoded_path(); }
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> fragment() const;

    // Sets the port; none, or the scheme's default, removes it. Fails for a URL without a host, with
    // an empty host, or with the file scheme, which cannot carry a port.
    Result<void> set_port(std::optional<std::uint16_t> port);

    // The URL's text.
    std::string serialize() const { return std::string(url_.buffer()); }
    // "scheme://host[:port]" for http, https, ws, wss and ftp URLs (and blob: URLs of those), the
    // default port left out; "null" for every other URL, whose origin is opaque.
    std::string origin() const;

    // The Boost.URL view, for reading query parameters or path segments.
    boost::urls::url_view view() const { return url_; }

    friend bool operator==(const Url& a, const Url& b) { return a.url_.buffer() == b.url_.buffer(); }

private:
    friend Result<Url> parse_url(std::string_view text);
    Url() = default;
    boost::urls::url url_;
};

}  // namespace fdn
