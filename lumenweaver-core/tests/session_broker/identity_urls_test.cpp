/*
 * Pins down the URL rules of the identity sign-in with tables of input and expected result. One
 * test covers how an origin is normalized or refused, and the next how a ticket is joined to such
 * an origin to form a handoff address. The other two cover yes-or-no checks: whether a URL is the
 * application's sign-in callback, and whether it is a page of an allowed origin. Nothing here
 * touches the network.
 */
#include <gtest/gtest.h>

#include "session_broker/identity_urls.hpp"

namespace lwcore {
namespace {

// Digits and both letter cases, 64 characters in all. The bad tickets are made from it by one
// change each: 63 characters, 65, or 64 with a g in front.
const std::string kHex64 = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";

TEST(IdentityUrls, OriginRule) {
    const std::string scheme = "identity origin must be HTTPS or loopback HTTP";
    const std::string extras = "identity origin must not contain credentials, query, or fragment";
    const std::string path = "identity origin must not contain a path";
    const std::string invalid = "identity origin must be a valid URL";
    struct Case {
        std::string text;
        std::string result;  // the normalized origin or the error
    };
    // Normalizing trims white space, lowers the host, drops the default port and the closing
    // slash, and turns 0x7f.1 into 127.0.0.1. The host is then compared whole, so
    // 127.0.0.1.example.com is not loopback, and neither is [::1] under this rule. A bare "?" or
    // "#" already counts as a query or fragment, and "//" as a path.
    const Case cases[] = {
        {"https://id.example", "https://id.example"},
        {"https://id.example/", "https://id.example"},
        {"HTTPS://ID.Example:443/", "https://id.example"},
        {"  https://id.example:8443\u3000", "https://id.example:8443"},
        {"http://127.0.0.1:7000/", "http://127.0.0.1:7000"},
        {"http://localhost", "http://localhost"},
        {"http://LOCALHOST:80", "http://localhost"},
        {"http://0x7f.1:9/", "http://127.0.0.1:9"},
        {"http://127.0.0.1.example.com/", scheme},
        {"http://[::1]:7000", scheme},
        {"http://id.example", scheme},
        {"ftp://id.example", scheme},
        {"lumenweaver://auth", scheme},
        {"https://user@id.example", extras},
        {"https://:pw@id.example", extras},
        {"https://id.example/?", extras},
        {"https://id.example?a=1", extras},
        {"https://id.example#", extras},
        {"https://id.example/#top", extras},
        {"https://id.example/a", path},
        {"https://id.example/a/b/", path},
        {"https://id.example//", path},
        {"", invalid},
        {"   ", invalid},
        {"id.example", invalid},
        {"https://id.example:99999", invalid},
    };
    for (const auto& c : cases) {
        auto r = normalize_identity_origin(c.text);
        EXPECT_EQ(r ? *r : r.error().text, c.result) << c.text;
    }
}

TEST(IdentityUrls, WebsiteHandoffUrl) {
    const std::string bad = "website handoff ticket has an invalid format";
    struct Case {
        std::string origin, ticket, result;
    };
    // The origin is normalized before the query is added, so its closing slash is not doubled, and
    // the ticket keeps its letter case. In the last case both parts are bad and the ticket's error
    // is the one reported.
    const Case cases[] = {
        {"https://ID.example/", kHex64, "https://id.example/?handoff=" + kHex64 + "&handoff_audience=rovoze"},
        {"http://127.0.0.1:9", std::string(64, 'F'), "http://127.0.0.1:9/?handoff=" + std::string(64, 'F') + "&handoff_audience=rovoze"},
        {"https://id.example", kHex64.substr(1), bad},
        {"https://id.example", kHex64 + "a", bad},
        {"https://id.example", "g" + kHex64.substr(1), bad},
        {"https://id.example", "", bad},
        {"http://id.example", kHex64, "identity origin must be HTTPS or loopback HTTP"},
        {"https://id.example/x", "nothex", bad},
    };
    for (const auto& c : cases) {
        auto r = website_handoff_url(c.origin, c.ticket);
        EXPECT_EQ(r ? *r : r.error().text, c.result) << c.origin << " " << c.ticket;
    }
}

TEST(IdentityUrls, AuthCallbackUrl) {
    struct Case {
        const char* text;
        bool callback;
    };
    // The scheme matches in either letter case, but the host must be exactly "auth". Path, query
    // and fragment play no part, so a callback without a ticket still passes here.
    const Case cases[] = {
        {"lumenweaver://auth/?ticket=abc&origin=https://id.example", true},
        {"lumenweaver://auth", true},
        {"LumenWeaver://auth/any/path?x=1#f", true},
        {"lumenweaver://authx/", false},
        {"lumenweaver://AUTH/", false},
        {"lumenweaver:auth", false},
        {"https://auth/", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_auth_callback_url(c.text), c.callback) << c.text;
}

TEST(IdentityUrls, IdentityPageUrl) {
    // The unreadable entry comes first to show that it is passed over and the origins after it
    // still count.
    const std::vector<std::string> allowed = {"not a url", "https://id.example", "http://127.0.0.1:7000"};
    const std::string handoff = "handoff=" + kHex64;
    struct Case {
        std::string url;
        bool page;
    };
    // The query must be core_auth=1 alone, or a 64-digit handoff with its audience in either
    // order. Empty pieces between "&" are ignored, but an extra or repeated parameter fails.
    // Origins are compared after normalizing: port 443 equals no port under https, while 8443 does
    // not.
    const Case cases[] = {
        {"https://id.example/?core_auth=1", true},
        {"https://id.example?core_auth=1", true},
        {"https://ID.example:443/?core_auth=1", true},
        {"http://127.0.0.1:7000/?core_auth=1", true},
        {"https://id.example/?" + handoff + "&handoff_audience=rovoze", true},
        {"https://id.example/?handoff_audience=rovoze&" + handoff, true},
        {"https://id.example/?&" + handoff + "&&handoff_audience=rovoze&", true},
        {"https://id.example/?core_auth=1&x=2", false},
        {"https://id.example/?core_auth=2", false},
        {"https://id.example/?core_auth=1&core_auth=1", false},
        {"https://id.example/?core_auth", false},
        {"https://id.example/", false},
        {"https://id.example/?", false},
        {"https://id.example/login?core_auth=1", false},
        {"https://id.example/?core_auth=1#x", false},
        {"https://id.example/?core_auth=1#", false},
        {"https://ada@id.example/?core_auth=1", false},
        {"https://:pw@id.example/?core_auth=1", false},
        {"https://id.example/?handoff=" + kHex64.substr(1) + "&handoff_audience=rovoze", false},
        {"https://id.example/?" + handoff + "&handoff_audience=rovoze&x=1", false},
        {"https://id.example/?" + handoff + "&handoff_audience=lwc", false},
        {"https://id.example/?" + handoff + "&" + handoff, false},
        {"https://id.example:8443/?core_auth=1", false},
        {"http://id.example/?core_auth=1", false},
        {"http://127.0.0.1/?core_auth=1", false},
        {"https://other.example/?core_auth=1", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_identity_page_url(c.url, allowed), c.page) << c.url;
    EXPECT_FALSE(is_identity_page_url("https://id.example/?core_auth=1", {}));
}

}  // namespace
}  // namespace lwcore
