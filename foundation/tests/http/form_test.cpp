/*
 * Each test here runs a table of inputs through one or two text helpers of the HTTP layer: query
 * pairs, lossy and strict UTF-8, JSON media types and the loopback check. The helpers are called
 * directly, so no server or socket takes part; only the loopback test builds a whole Request,
 * because its check reads several headers together. The tests share no state, and a new case is
 * normally just a new row.
 */
#include <gtest/gtest.h>

#include "foundation/http_server.hpp"

using namespace fdn::http;

// The rows fix the order of the steps: split at "&", then at the first "=", and only then decode.
// That is why "v=%26%3D%2B" stays one pair with the value "&=+", and "a=1=2" keeps "1=2" as its
// value. Empty pieces are dropped, so "a&&b&" gives two pairs, and a name without "=" gets an
// empty value. A broken escape such as "%zz" is kept as it came.
TEST(Form, PairsAndDecoding) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* query;
        Pairs pairs;
    } cases[] = {
        {"", {}},
        {"appId=my-app&overwrite=true&x=1", {{"appId", "my-app"}, {"overwrite", "true"}, {"x", "1"}}},
        {"category=3-general+x", {{"category", "3-general x"}}},
        {"a&&b&", {{"a", ""}, {"b", ""}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"a=1;b=2", {{"a", "1;b=2"}}},  // the semicolon is no separator
        {"sch%65ma=x", {{"schema", "x"}}},
        {"v=%26%3D%2B", {{"v", "&=+"}}},
        {"v=%zz", {{"v", "%zz"}}},
        {"v=%4", {{"v", "%4"}}},
        {"v=%FF", {{"v", "\xEF\xBF\xBD"}}},
        {"v=%E6%A0%87", {{"v", "\xE6\xA0\x87"}}},
        {"runtimeGeneration=%2B7", {{"runtimeGeneration", "+7"}}},
        {"runtimeGeneration=+7", {{"runtimeGeneration", " 7"}}},
    };
    for (auto& c : cases) EXPECT_EQ(form_pairs(c.query), c.pairs) << c.query;
}

// How many replacements come out depends on how far a sequence could still have been valid. E6 A0
// is a proper start that was cut, so it becomes one U+FFFD; after ED the byte A0 is not allowed,
// so ED, A0 and 80 are replaced one by one, giving three.
TEST(Form, Utf8LossyReplacesEachMaximalInvalidSubpart) {
    // Some literals are split, as in "a\x80" "b", because a hex escape takes every hex digit that
    // follows and would swallow the "b".
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE6\xA0", "\xEF\xBF\xBD"},            // a cut sequence is one replacement
        {"\xF0\x9F\x98" "x", "\xEF\xBF\xBD" "x"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not UTF-8
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
    };
    for (auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

// The caller passes only the reason; the helper puts the fixed prefix before it and sets the
// status and the plain-text type.
TEST(Form, QueryRejectionText) {
    auto r = query_rejection("missing field `schema`");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to deserialize query string: missing field `schema`");
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
}

// Accepted are application/json and subtypes ending in "+json", in any letter case. Parameters are
// checked too: "; charset" without a value makes the whole header fail, as does a control or
// non-ASCII byte.
TEST(Form, JsonMediaTypes) {
    struct Case {
        const char* value;
        bool json;
    } cases[] = {
        {"application/json", true},
        {"APPLICATION/Json", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=utf-8", true},
        {"application/json; charset=\"utf-8\"", true},
        {"application/vnd.api+json", true},
        {"application/json+xml", false},
        {"text/json", false},
        {"application/x-json", false},
        {"application/jsonx", false},
        {"application/json ; charset=utf-8", true},
        {"application/json; charset", false},
        {"application/", false},
        {"/json", false},
        {"application/json\x01", false},
        {"application/json; x=\xC3\xA9", false},
        {"", false},
    };
    for (auto& c : cases) EXPECT_EQ(is_json_media_type(c.value), c.json) << c.value;
    // add keeps both values under one name. With set, only text/plain would remain and the check
    // below would fail.
    Headers two;
    two.add("Content-Type", "application/json");
    two.add("Content-Type", "text/plain");
    EXPECT_TRUE(is_json_content_type(two));  // only the first one decides
}

TEST(Loopback, HostsOriginsAndFetchSite) {
    struct Case {
        // A list of pairs rather than a map, so that a row can carry Host twice.
        std::vector<std::pair<std::string, std::string>> headers;
        const char* refusal;  // nullptr: passes
    } cases[] = {
        {{{"Host", "127.0.0.1:3510"}}, nullptr},
        {{{"Host", "127.0.0.1"}}, nullptr},
        {{{"Host", "localhost:3510"}}, nullptr},
        {{{"Host", "LocalHost"}}, nullptr},
        {{{"Host", "[::1]:3510"}}, nullptr},
        {{{"Host", "[::1]"}}, nullptr},
        {{{"Host", "127.0.0.1:3510"}, {"Origin", "http://localhost:5173"}}, nullptr},
        {{{"Host", "127.0.0.1:3510"}, {"Origin", "https://127.0.0.1"}}, nullptr},
        {{{"Host", "127.0.0.1:3510"}, {"Origin", "http://[::1]:8080"}}, nullptr},
        {{{"Host", "127.0.0.1:3510"}, {"Sec-Fetch-Site", "same-origin"}}, nullptr},
        {{{"Host", "127.0.0.1:3510"}, {"Sec-Fetch-Site", "none"}}, nullptr},
        {{}, "request refused: it has no Host header, and only loopback hosts are served"},
        {{{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, "request refused: it has more than one Host header"},
        {{{"Host", "evil.example:3510"}}, "request refused: Host `evil.example:3510` is not a loopback name"},
        {{{"Host", "127.0.0.1.evil.example"}}, "request refused: Host `127.0.0.1.evil.example` is not a loopback name"},
        {{{"Host", "localhost.evil.example"}}, "request refused: Host `localhost.evil.example` is not a loopback name"},
        {{{"Host", "127.0.0.2"}}, "request refused: Host `127.0.0.2` is not a loopback name"},
        {{{"Host", "::1"}}, "request refused: Host `::1` is not a loopback name"},
        {{{"Host", "localhost:"}}, "request refused: Host `localhost:` is not a loopback name"},
        {{{"Host", "localhost:80x"}}, "request refused: Host `localhost:80x` is not a loopback name"},
        {{{"Host", "127.0.0.1"}, {"Origin", "https://evil.example"}},
         "request refused: Origin `https://evil.example` is not a loopback origin"},
        {{{"Host", "127.0.0.1"}, {"Origin", "null"}}, "request refused: Origin `null` is not a loopback origin"},
        {{{"Host", "127.0.0.1"}, {"Origin", "http://localhost.evil.example"}},
         "request refused: Origin `http://localhost.evil.example` is not a loopback origin"},
        {{{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1.evil.example"}},
         "request refused: Origin `http://127.0.0.1.evil.example` is not a loopback origin"},
        {{{"Host", "127.0.0.1"}, {"Origin", "http://localhost:3510/"}},
         "request refused: Origin `http://localhost:3510/` is not a loopback origin"},
        {{{"Host", "127.0.0.1"}, {"Origin", "http://@localhost"}},
         "request refused: Origin `http://@localhost` is not a loopback origin"},
        {{{"Host", "127.0.0.1"}, {"Origin", "file://localhost"}},
         "request refused: Origin `file://localhost` is not a loopback origin"},
        {{{"Host", "127.0.0.1"}, {"Origin", "http://user@localhost"}},
         "request refused: Origin `http://user@localhost` is not a loopback origin"},
        {{{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "cross-site"}},
         "request refused: cross-site requests are not served"},
    };
    for (auto& c : cases) {
        Headers h;
        // add, not set, so that the row with two Host headers really reaches the check with both.
        for (auto& [k, v] : c.headers) h.add(k, v);
        Request req = Request::make("GET", "/api/health", h);
        auto refusal = loopback_refusal(req);
        if (c.refusal) {
            // A request that passed by mistake shows up as "<passed>" in the failure text, instead
            // of an empty optional being read.
            EXPECT_EQ(refusal.value_or("<passed>"), c.refusal);
        } else {
            // The streamed refusal is evaluated only when the expectation fails, which is when the
            // optional holds a value.
            EXPECT_FALSE(refusal.has_value()) << *refusal;
        }
    }
}

// The cut sequence F0 9F 98 followed by "x" is four bytes, and so is its repair (three for U+FFFD,
// one for "x"), so comparing lengths with the repaired text would not notice it. F4 90 80 80 would
// decode to 0x110000, one past the last code point.
TEST(Utf8, ValidityAndScalars) {
    struct Case {
        std::string in;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9\xE6\xA0\x87\xF0\x9F\x98\x80", true},
        {"\xF0\x9F\x98" "x", false},  // as long as its repair, yet cut
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xC0\xAF", false},
    };
    for (auto& c : cases) EXPECT_EQ(fdn::is_valid_utf8(c.in), c.valid) << c.in;

    // The decoder returns the number of bytes it used and writes the scalar to cp. The variable is
    // reused, so the second pair of checks also shows that it is overwritten: E3 80 80 gives
    // 0x3000.
    char32_t cp = 0;
    EXPECT_EQ(fdn::decode_utf8_scalar("\xF0\x9F\x98\x80", cp), 4u);
    EXPECT_EQ(cp, U'\U0001F600');
    EXPECT_EQ(fdn::decode_utf8_scalar("\xE3\x80\x80", cp), 3u);
    EXPECT_EQ(cp, U'\u3000');
}
