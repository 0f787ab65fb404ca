// libFuzzer target for the URL reader: whatever it accepts is a fixed point (its serialisation reads
// back as the same URL, with the same parts), a valid RFC 3986 URI, and keeps its promises on ports
// and origins; whatever it refuses carries a reason.
#include <boost/url/parse.hpp>

#include <cstdint>
#include <string>

#include "foundation/url.hpp"
#include "fuzz_checks.hpp"

using fuzz::require;

namespace {

void check_parts(const fdn::Url& url) {
    require(!url.scheme().empty(), "an accepted URL has a scheme");
    for (char c : url.scheme()) require(!(c >= 'A' && c <= 'Z'), "the scheme is lower-case");
    if (auto port = url.port()) require(port != fdn::default_port(url.scheme()), "a default port is dropped");
    if (url.is_special() && url.scheme() != "file") require(!url.host().empty(), "a special URL has a host");
    if (url.is_special()) require(!url.path().empty() && url.path().front() == '/', "a special path starts with /");
    auto origin = url.origin();
    require(!origin.empty(), "every URL has an origin text");
    if (origin != "null") {
        auto again = fdn::parse_url(origin);
        require(again.has_value() && again->origin() == origin, "a tuple origin reads back as itself");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text_of(data, size);
    auto url = fdn::parse_url(text);
    if (!url) {
        fuzz::require_reason(url.error(), "parse_url");
        return 0;
    }
    const std::string serialized = url->serialize();
    require(boost::urls::parse_uri(serialized).has_value(), "the serialisation is an RFC 3986 URI");
    auto again = fdn::parse_url(serialized);
    require(again.has_value(), "the serialisation reads back");
    require(*again == *url && again->serialize() == serialized, "the serialisation is a fixed point");
    require(again->host() == url->host() && again->port() == url->port() && again->path() == url->path() &&
                again->query() == url->query() && again->fragment() == url->fragment(),
            "the parts read back the same");
    check_parts(*url);

    // A port set (from the input's last two bytes) reads back, or is refused with a reason.
    const std::uint16_t port = size >= 2 ? static_cast<std::uint16_t>(data[size - 2] << 8 | data[size - 1]) : 8080;
    fdn::Url moved = *url;
    if (auto set = moved.set_port(port); !set) {
        fuzz::require_reason(set.error(), "set_port");
        require(moved == *url, "a refused port leaves the URL as it was");
    } else {
        require(moved.port_or_default() == port, "a set port is the URL's port");
        auto reread = fdn::parse_url(moved.serialize());
        require(reread.has_value() && *reread == moved, "a URL with a set port reads back");
        check_parts(moved);
        require(moved.set_port(std::nullopt).has_value() && !moved.port(), "a port can be removed again");
    }
    return 0;
}
