// libFuzzer target for form bodies and query strings, media types and the loopback request names.
// Form pairs read from any bytes are UTF-8 and survive being written and read again unchanged; a
// query number is the decimal it reads; a media type's verdict does not depend on the white space
// around it or on the case of its names.
#include <cstdint>
#include <string>

#include "foundation/http_server.hpp"
#include "foundation/url.hpp"
#include "foundation/utf8.hpp"
#include "fuzz_checks.hpp"

using fuzz::require;

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace http = fdn::http;
    const auto text = fuzz::text_of(data, size);

    auto pairs = http::form_pairs(text);
    for (const auto& [name, value] : pairs)
        require(fdn::is_valid_utf8(name) && fdn::is_valid_utf8(value), "decoded form text is UTF-8");
    const std::string written = http::form_serialize(pairs);
    require(http::form_pairs(written) == pairs, "written form pairs read back the same");
    require(http::form_serialize(http::form_pairs(written)) == written, "form writing is a fixed point");
    const std::string decoded = http::form_decode(text);
    require(http::form_decode(http::form_encode(decoded)) == decoded, "form encoding undoes decoding");

    if (auto n = http::query_u64(text)) {
        auto digits = text.substr(!text.empty() && text.front() == '+' ? 1 : 0);
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        require(std::to_string(*n) == digits, "a query number is the decimal it reads");
    } else {
        require(!n.error().empty(), "a refused query number carries a reason");
        require(!http::query_error(n.error()).text.empty(), "a query refusal carries a text");
    }

    if (auto segment = http::percent_decode_utf8(text)) {
        require(fdn::is_valid_utf8(*segment), "a decoded path segment is UTF-8");
    } else {
        fuzz::require_reason(segment.error(), "percent_decode_utf8");
    }

    const bool json = http::is_json_media_type(text);
    require(http::is_json_media_type(" \t" + std::string(text) + "\t ") == json,
            "white space around a media type changes nothing");
    require(http::is_json_media_type(upper(text)) == json, "a media type's case changes nothing");
    if (json) {
        require(http::is_json_media_type(std::string(text) + ";charset=utf-8"), "a parameter added keeps JSON");
    }

    (void)http::is_loopback_host(text);
    if (http::is_loopback_origin(text)) {
        auto url = fdn::parse_url(text);
        require(url.has_value() && (url->scheme() == "http" || url->scheme() == "https"),
                "a loopback origin is an http or https URL");
    }
    return 0;
}
