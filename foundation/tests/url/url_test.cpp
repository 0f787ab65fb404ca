// URLs read as the URL Standard reads them; the rows are the Standard's own examples for each rule,
// with the serialisation a browser shows.
#include <gtest/gtest.h>

#include "foundation/http_server.hpp"
#include "foundation/url.hpp"

namespace {

struct Case {
    const char* input;
    const char* href;  // nullptr: refused
    const char* host = "";
    const char* error = "";
};

TEST(Url, ParsesAndSerialisesAsTheStandard) {
    const Case cases[] = {
        // Scheme and special hosts lower-cased; an empty special path becomes "/".
        {"HTTPS://EXAMPLE.com", "https://example.com/", "example.com"},
        {"hTtP://ExAmPlE.CoM/PaTh?QuErY#FrAg", "http://example.com/PaTh?QuErY#FrAg", "example.com"},
        {"https://ex%41mple.com/", "https://example.com/", "example.com"},
        {"HTTP://127.0.0.1.EXAMPLE.com/", "http://127.0.0.1.example.com/", "127.0.0.1.example.com"},
        {"  \thttp://exa\nmple.org/ \n", "http://example.org/", "example.org"},
        {"https:\\\\example.org\\a\\b?c\\d", "https://example.org/a/b?c%5Cd", "example.org"},
        // Other schemes keep the host as written and have no path of their own.
        {"LWUI://LocalHost", "lwui://LocalHost", "LocalHost"},
        {"web+demo://Host/a/./b/../c", "web+demo://Host/a/c", "Host"},
        {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        {"javascript:alert(1)", "javascript:alert(1)"},
        {"file:///C:/demo", "file:///C:/demo"},
        {"file://localhost/etc/passwd", "file:///etc/passwd"},
        // IPv4 in all its forms, for special schemes only.
        {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
        {"http://127.1/", "http://127.0.0.1/", "127.0.0.1"},
        {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
        {"http://192.0x00A80001/", "http://192.168.0.1/", "192.168.0.1"},
        {"http://3232235521/", "http://192.168.0.1/", "192.168.0.1"},
        {"http://0x/", "http://0.0.0.0/", "0.0.0.0"},
        {"http://127.0.0.1./", "http://127.0.0.1/", "127.0.0.1"},
        {"http://4294967295/", "http://255.255.255.255/", "255.255.255.255"},
        {"foo://0x7f.1/", "foo://0x7f.1/", "0x7f.1"},
        {"http://0x100000000/", nullptr, "", "invalid IPv4 address `0x100000000`"},
        {"http://1.2.3.4.5/", nullptr, "", "invalid IPv4 address `1.2.3.4.5`"},
        {"http://256.0.0.1/", nullptr, "", "invalid IPv4 address `256.0.0.1`"},
        {"http://1.2.3.08/", nullptr, "", "invalid IPv4 address `1.2.3.08`"},
        {"http://foo.0x4/", nullptr, "", "invalid IPv4 address `foo.0x4`"},
        {"http://4294967296/", nullptr, "", "invalid IPv4 address `4294967296`"},
        {"http://1.2.3.09.example/", "http://1.2.3.09.example/", "1.2.3.09.example"},
        // IPv6 in the Standard's compressed form.
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "[::1]"},
        {"http://[1:0::]/", "http://[1::]/", "[1::]"},
        {"http://[1:2:3:4:5:6:7:0]/", "http://[1:2:3:4:5:6:7:0]/", "[1:2:3:4:5:6:7:0]"},
        {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/", "[::ffff:102:304]"},
        {"http://[ABCD:0:0:1::0:0:2]/", "http://[abcd:0:0:1::2]/", "[abcd:0:0:1::2]"},
        {"http://[1:2::3::4]/", nullptr, "", "invalid IPv6 address `[1:2::3::4]`"},
        {"http://[::1/", nullptr, "", "invalid IPv6 address `[::1`"},
        // Ports: the default dropped, an empty one dropped, out of range refused.
        {"http://example.com:80/", "http://example.com/", "example.com"},
        {"https://example.com:443/", "https://example.com/", "example.com"},
        {"ws://example.com:80/", "ws://example.com/", "example.com"},
        {"wss://example.com:443/", "wss://example.com/", "example.com"},
        {"ftp://example.com:21/", "ftp://example.com/", "example.com"},
        {"https://example.com:80/", "https://example.com:80/", "example.com"},
        {"http://example.com:/", "http://example.com/", "example.com"},
        {"http://example.com:0080/", "http://example.com/", "example.com"},
        {"http://example.com:65535/", "http://example.com:65535/", "example.com"},
        {"foo://example.com:80/", "foo://example.com:80/", "example.com"},
        {"http://example.com:65536/", nullptr, "", "invalid port `65536`"},
        {"http://example.com:8o/", nullptr, "", "invalid port `8o`"},
        // A present but empty query or fragment is kept; the query belongs before the fragment.
        {"http://example.com/?", "http://example.com/?", "example.com"},
        {"http://example.com/#", "http://example.com/#", "example.com"},
        {"http://example.com/?#", "http://example.com/?#", "example.com"},
        {"http://example.com#a?b", "http://example.com/#a?b", "example.com"},
        {"https://example.com/?a'b c", "https://example.com/?a%27b%20c", "example.com"},
        {"foo://example.com/?a'b", "foo://example.com/?a'b", "example.com"},
        // Credentials: kept, empty ones dropped, the last "@" ends them.
        {"https://user:pass@example.com/", "https://user:pass@example.com/", "example.com"},
        {"https://user:@example.com/", "https://user@example.com/", "example.com"},
        {"https://:pass@example.com/", "https://:pass@example.com/", "example.com"},
        {"https://@example.com/", "https://example.com/", "example.com"},
        {"https://a@b@example.com/", "https://a%40b@example.com/", "example.com"},
        {"https://us;er:p=a:ss@example.com/", "https://us%3Ber:p%3Da%3Ass@example.com/", "example.com"},
        {"http://127.0.0.1@evil.example/", "http://127.0.0.1@evil.example/", "evil.example"},
        {"http://user@/", nullptr, "", "missing host"},
        {"file://user@host/", nullptr, "", "a file URL cannot carry credentials or a port"},
        // Paths: dot segments, also percent-encoded, and what a URL cannot carry raw.
        {"http://example.com/a/./b/../../c", "http://example.com/c", "example.com"},
        {"http://example.com/a/%2e%2E/b/.%2e/c/.", "http://example.com/c/", "example.com"},
        {"http://example.com/../../..", "http://example.com/", "example.com"},
        {"http://example.com/a b/\xC3\xA9", "http://example.com/a%20b/%C3%A9", "example.com"},
        {"http://example.com/100%/%41", "http://example.com/100%25/%41", "example.com"},
        {"foo:/.//p", "foo:/.//p"},
        // Not an absolute URL, or not one this module reads.
        {"/just/a/path", nullptr, "", "relative URL without a base"},
        {"not a url", nullptr, "", "relative URL without a base"},
        {"1http://example.com/", nullptr, "", "relative URL without a base"},
        // A special scheme names its host after any number of slashes or backslashes, none included.
        {"http:example.com/", "http://example.com/", "example.com"},
        {"http:/example.com/", "http://example.com/", "example.com"},
        {"http:///example.com/", "http://example.com/", "example.com"},
        {"HTTPS:\\/\\example.com:8443/a", "https://example.com:8443/a", "example.com"},
        {"ws:user@example.com:81", "ws://user@example.com:81/", "example.com"},
        {"http:", nullptr, "", "missing host"},
        {"http:///", nullptr, "", "missing host"},
        {"https:?q", nullptr, "", "missing host"},
        {"file:x", "file:///x"},
        {"http://exa mple.com/", nullptr, "", "host `exa mple.com` holds a character hosts may not have"},
        {"http://exa%20mple.com/", nullptr, "", "host `exa%20mple.com` holds a character hosts may not have"},
        {"http://ex%zzample.com/", nullptr, "", "host `ex%zzample.com` holds a character hosts may not have"},
        // International names in their ASCII form: mapped (full-width letters, digits and stops, upper
        // case, a soft hyphen dropped), punycoded, and a "xn--" label checked; what does not map, or
        // maps to a character hosts may not have, is refused.
        {"http://\xC3\xA9xample.com/", "http://xn--xample-9ua.com/", "xn--xample-9ua.com"},
        {"http://Bücher.example/", "http://xn--bcher-kva.example/", "xn--bcher-kva.example"},
        {"http://XN--BCHER-KVA.example/", "http://xn--bcher-kva.example/", "xn--bcher-kva.example"},
        {"http://ｌｏｃａｌｈｏｓｔ:8080/", "http://localhost:8080/", "localhost"},
        {"http://%EF%BD%8Cocalhost/", "http://localhost/", "localhost"},
        {"http://ＥＸＡＭＰＬＥ。com/", "http://example.com/", "example.com"},
        {"http://lo\u00ADcalhost/", "http://localhost/", "localhost"},
        {"http://１２７．０．０．１/", "http://127.0.0.1/", "127.0.0.1"},
        {"http://１２７．０．０．１．/", "http://127.0.0.1/", "127.0.0.1"},
        {"http://127.0.0.1＠evil.example/", nullptr, "",
         "host `127.0.0.1＠evil.example` holds a character hosts may not have"},
        {"http://\u0301localhost/", nullptr, "", "host `\u0301localhost`: not a valid international domain name"},
        {"http://a\u200D.com/", nullptr, "", "host `a\u200D.com`: not a valid international domain name"},
        {"http://ex\uFFFDample.com/", nullptr, "",
         "host `ex\uFFFDample.com`: not a valid international domain name"},
        {"http://%FFexample.com/", nullptr, "", "host `%FFexample.com`: not a valid international domain name"},
        {"http://xn--a.com/", nullptr, "", "host `xn--a.com`: not a valid international domain name"},
        {"http://１０.０.０.２５６/", nullptr, "", "invalid IPv4 address `10.0.0.256`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = fdn::parse_url(c.input);
        if (!c.href) {
            ASSERT_FALSE(url.has_value()) << url->serialize();
            EXPECT_EQ(url.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(url.has_value()) << url.error().text;
        EXPECT_EQ(url->serialize(), c.href);
        EXPECT_EQ(url->host(), c.host);
        // The serialisation reads back to itself.
        auto again = fdn::parse_url(url->serialize());
        ASSERT_TRUE(again.has_value()) << again.error().text;
        EXPECT_EQ(again->serialize(), c.href);
    }
}

TEST(Url, Parts) {
    auto url = fdn::parse_url("HTTPS://u%20ser:pa%3Ass@Example.COM:8443/a/b?x=1&y=%20#top");
    ASSERT_TRUE(url.has_value()) << url.error().text;
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_TRUE(url->is_special());
    EXPECT_TRUE(url->has_credentials());
    EXPECT_EQ(url->username(), "u%20ser");
    EXPECT_EQ(url->password(), "pa%3Ass");
    EXPECT_EQ(url->host(), "example.com");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a/b");
    EXPECT_EQ(url->query(), "x=1&y=%20");
    EXPECT_EQ(url->fragment(), "top");
    EXPECT_EQ((*url->view().params().find("y")).value, " ");

    auto bare = fdn::parse_url("http://example.com");
    ASSERT_TRUE(bare.has_value());
    EXPECT_FALSE(bare->has_credentials());
    EXPECT_EQ(bare->port(), std::nullopt);
    EXPECT_EQ(bare->port_or_default(), 80);
    EXPECT_EQ(bare->query(), std::nullopt);
    EXPECT_EQ(bare->fragment(), std::nullopt);

    auto opaque = fdn::parse_url("mailto:x@example.com");
    ASSERT_TRUE(opaque.has_value());
    EXPECT_FALSE(opaque->has_host());
    EXPECT_FALSE(opaque->is_special());
    EXPECT_EQ(opaque->path(), "x@example.com");
    EXPECT_EQ(opaque->port_or_default(), std::nullopt);
}

TEST(Url, SetPort) {
    struct Row {
        const char* input;
        std::optional<std::uint16_t> port;
        const char* result;  // the serialisation, or the refusal
    } rows[] = {
        {"http://example.com/a?b#c", 8080, "http://example.com:8080/a?b#c"},
        {"http://example.com:8080/", 80, "http://example.com/"},
        {"https://example.com:8443/", std::nullopt, "https://example.com/"},
        {"https://example.com/", 80, "https://example.com:80/"},
        {"ws://[::1]/", 9000, "ws://[::1]:9000/"},
        {"http://user:pw@127.0.0.1/", 3512, "http://user:pw@127.0.0.1:3512/"},
        {"lwui://localhost/", 80, "lwui://localhost:80/"},
        {"mailto:x@example.com", 25, "cannot set a port on a URL without a host"},
        {"foo:///x", 25, "cannot set a port on a URL without a host"},
        {"file:///tmp/x", 21, "cannot set a port on a URL without a host"},
        {"file://server/share", 21, "a file URL cannot carry a port"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.input);
        auto url = fdn::parse_url(r.input);
        ASSERT_TRUE(url.has_value()) << url.error().text;
        auto set = url->set_port(r.port);
        EXPECT_EQ(set ? url->serialize() : set.error().text, r.result);
    }
}

TEST(Url, Origins) {
    struct Row {
        const char* input;
        const char* origin;
    } rows[] = {
        {"https://example.com/a?b#c", "https://example.com"},
        {"HTTP://User:Pw@EXAMPLE.com:80/", "http://example.com"},
        {"http://0x7f.1:3512/x", "http://127.0.0.1:3512"},
        {"https://[0::1]:8443", "https://[::1]:8443"},
        {"ws://example.com:81/chat", "ws://example.com:81"},
        {"ftp://example.com:21/", "ftp://example.com"},
        {"blob:https://example.com:443/uuid", "https://example.com"},
        {"blob:ftp://example.com/uuid", "null"},
        {"file:///tmp/index.html", "null"},
        {"lwui://localhost/index.html", "null"},
        {"about:blank", "null"},
    };
    for (const auto& r : rows) {
        auto url = fdn::parse_url(r.input);
        ASSERT_TRUE(url.has_value()) << r.input << ": " << url.error().text;
        EXPECT_EQ(url->origin(), r.origin) << r.input;
    }
}

TEST(Url, FormSerialisation) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Row {
        Pairs pairs;
        const char* text;
    } rows[] = {
        {{}, ""},
        {{{"a", "b"}, {"c", "d"}}, "a=b&c=d"},
        {{{"q", "hello world"}}, "q=hello+world"},
        {{{"keep", "*-._AZaz09"}}, "keep=*-._AZaz09"},
        {{{"all", "~!'()+&=;/?:@#%"}}, "all=%7E%21%27%28%29%2B%26%3D%3B%2F%3F%3A%40%23%25"},
        {{{"", ""}, {"", "x"}}, "=&=x"},
        {{{"\xE2\x80\xBD", "\xC3\xA9"}}, "%E2%80%BD=%C3%A9"},
        {{{"bad", "a\xFF" "b"}}, "bad=a%EF%BF%BDb"},
        {{{"nl", "a\r\nb"}}, "nl=a%0D%0Ab"},
    };
    for (const auto& r : rows) {
        auto text = fdn::http::form_serialize(r.pairs);
        EXPECT_EQ(text, r.text);
        // Reading the text back gives the pairs, repaired where they were not UTF-8.
        Pairs expected;
        for (const auto& [k, v] : r.pairs) expected.emplace_back(fdn::utf8_lossy(k), fdn::utf8_lossy(v));
        EXPECT_EQ(fdn::http::form_pairs(text), expected);
    }
}

}  // namespace

namespace {

// A reference read against a base: the Standard's resolution, each result written as parse_url writes it.
TEST(Url, ResolvesAgainstABase) {
    const auto base = fdn::parse_url("http://u:p@127.0.0.1:81/a/b/c?q#f");
    ASSERT_TRUE(base);
    const Case cases[] = {
        {"https://example.org/x", "https://example.org/x"},
        {"//other.example\\x", "http://other.example/x"},
        {"\\\\other.example/x", "http://other.example/x"},
        {"/x/../y", "http://u:p@127.0.0.1:81/y"},
        {"\\x", "http://u:p@127.0.0.1:81/x"},
        {"d", "http://u:p@127.0.0.1:81/a/b/d"},
        {"../d?e", "http://u:p@127.0.0.1:81/a/d?e"},
        {"?e", "http://u:p@127.0.0.1:81/a/b/c?e"},
        {"#g", "http://u:p@127.0.0.1:81/a/b/c?q#g"},
        {"", "http://u:p@127.0.0.1:81/a/b/c?q"},
        {" \td\n ", "http://u:p@127.0.0.1:81/a/b/d"},
        {"http://127.0.0.1\\@example.org/", "http://127.0.0.1/@example.org/"},
        {"http://[::1", nullptr},
        // The base's own special scheme only marks a relative reference.
        {"http:next.json", "http://u:p@127.0.0.1:81/a/b/next.json"},
        {"HTTP:/host/one-slash", "http://u:p@127.0.0.1:81/host/one-slash"},
        {"http:\\x", "http://u:p@127.0.0.1:81/x"},
        {"http:?e", "http://u:p@127.0.0.1:81/a/b/c?e"},
        {"http:", "http://u:p@127.0.0.1:81/a/b/c?q"},
        {"http:http:d", "http://u:p@127.0.0.1:81/a/b/http:d"},
        {"http:\\\\other.example/x", "http://other.example/x"},
        // Any other special scheme stands alone and names its host after any number of slashes.
        {"https:next.json", "https://next.json/"},
        {"HTTPS:x", "https://x/"},
        {"https:/host/x", "https://host/x"},
        {"ws:\\\\host", "ws://host/"},
        {"https:", nullptr},
        // Extra slashes after the base's own scheme lead to a host as well.
        {"http:///127.0.0.2:8081/three", "http://127.0.0.2:8081/three"},
        {"HTTP:////127.0.0.2/", "http://127.0.0.2/"},
    };
    for (const Case& c : cases) {
        auto url = fdn::parse_url(c.input, *base);
        if (!c.href) {
            EXPECT_FALSE(url) << c.input;
            continue;
        }
        ASSERT_TRUE(url) << c.input << ": " << url.error().message();
        EXPECT_EQ(url->serialize(), c.href) << c.input;
    }
    EXPECT_FALSE(fdn::parse_url("x", *fdn::parse_url("mailto:a@b")));

    // From an https base, "http:" with a name after it is a plain http URL of its own (the caller's
    // rules judge the downgrade), never a path under the base.
    const auto secure = fdn::parse_url("https://127.0.0.1:8443/feed/packs.json");
    ASSERT_TRUE(secure);
    const Case from_https[] = {
        {"http:x", "http://x/"},
        {"http:/x", "http://x/"},
        {"http:\\x/y", "http://x/y"},
        {"https:next.json", "https://127.0.0.1:8443/feed/next.json"},
    };
    for (const Case& c : from_https) {
        auto url = fdn::parse_url(c.input, *secure);
        ASSERT_TRUE(url) << c.input << ": " << url.error().message();
        EXPECT_EQ(url->serialize(), c.href) << c.input;
    }
}

// One rule for "this machine", read from the parsed host, so every spelling of an address counts alike.
TEST(Url, LoopbackHosts) {
    const std::pair<const char*, bool> cases[] = {
        {"http://localhost/", true},        {"http://LOCALHOST:8/", true},        {"http://app.localhost/", true},
        {"http://127.0.0.1/", true},        {"http://127.1/", true},              {"http://0x7f.0.0.9/", true},
        {"http://127.255.255.255/", true},  {"http://[::1]:9/", true},           {"http://[0:0::1]/", true},
        {"http://128.0.0.1/", false},       {"http://127.0.0.1.example/", false}, {"http://localhost.example/", false},
        {"http://notlocalhost/", false},    {"http://[::2]/", false},            {"http://[::ffff:127.0.0.1]/", false},
        {"http://127.0.0.1\\@example.org/", true}, {"http://example.org\\@127.0.0.1/", false},
    };
    for (const auto& [text, loopback] : cases) {
        auto url = fdn::parse_url(text);
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(url->has_loopback_host(), loopback) << text;
    }
}

}  // namespace
