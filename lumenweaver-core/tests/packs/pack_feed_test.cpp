/*
 * Loads pack feeds from a small local HTTP server and checks both the way they are fetched and the
 * way they are read. load_pack_feed makes the address from a base and a target, fetches the body
 * and parses it, and pack_feed_to_json turns the result back into text for comparison. Proxy
 * settings come in through an Environment value, so each test states its own.
 */
#include "packs/pack_feed.hpp"

#include <gtest/gtest.h>

#include <string>

#include "foundation/json.hpp"
#include "support/feed_server.hpp"

namespace lwcore {
namespace {

using test::FeedServer;

// The feed is fetched by the transfer layer's rules: https but for loopback, on every redirect hop too,
// and through the chosen proxy.
TEST(PackFeed, PlainHttpFeedIsRefused) {
    const auto env = platform::Environment::of({});
    auto feed = load_pack_feed("http://feed.example", "t", env);
    ASSERT_FALSE(feed);
    EXPECT_EQ(feed.error().message(), "pack download URL must use https: http://feed.example/packs/t/packs.json");

    // The server's own plain http address is accepted because it is loopback. Its first reply
    // leads to /hop, and that one to a plain http address on another host, which must be refused.
    FeedServer server({{"/packs/t/packs.json", {{301, "", {{"Location", "/hop"}}}}},
                       {"/hop", {{302, "", {{"Location", "http://feed.example:8080/packs/t/packs.json"}}}}}});
    feed = load_pack_feed(server.base(), "t", env);
    ASSERT_FALSE(feed);
    EXPECT_EQ(feed.error().message(), "pack download URL must use https: http://feed.example:8080/packs/t/packs.json");
    // Both local addresses were asked, so the refusal came from the second redirect and not from
    // the start address.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(PackDownload, HttpsFeedGoesThroughTheChosenProxy) {
    // A server without routes stands in for the proxy. It cannot open a tunnel, so the load has to
    // fail; what counts is the request it received.
    FeedServer proxy({});
    auto feed = load_pack_feed("https://feed.example", "t",
                               platform::Environment::of({{"https_proxy", "http://u:secret@" + proxy.base().substr(7)}}));
    ASSERT_FALSE(feed);
    EXPECT_TRUE(feed.error().message().starts_with("pack feed unreachable (https://feed.example/packs/t/packs.json): "));
    // The password in the proxy address must not leak into the error text.
    EXPECT_EQ(feed.error().message().find("secret"), std::string::npos);
    const auto heads = proxy.requests();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("CONNECT feed.example:443 HTTP/1.1\r\n")) << heads[0];
}

TEST(PackFeed, LoadAndReply) {
    const std::string entry = R"({"id":"flow","name":"Flow","version":"1.0","asset":"f.tar.zst","sha256":"ab","bytes":5,"x":"y"})";
    // The fields "x" and "extra" are unknown and get ignored, and a target other than the
    // requested "t" is accepted.
    const std::string good = R"({"schema":"1","channel":"c","target":"other","extra":{"a":1},"packs":[)" + entry + "]}";
    std::string big = R"({"schema":"1","channel":"c","target":"t","packs":[]})";
    // Spaces after the JSON are legal, so this body is valid and exactly kPackFeedLimit bytes
    // long. It must load, while the case with one more space must not: the limit itself is still
    // allowed.
    big += std::string(kPackFeedLimit - big.size(), ' ');
    struct Case {
        std::string body;
        int status;
        std::string result;  // the reply, or the start of the error text
    };
    // Optional fields left out of the feed come back with defaults in the reply: empty slots and
    // requires, and totalBytes 0. Parse errors name the place, such as packs[0].bytes, and tell a
    // wrong type ("5" as text) from a bad value (-1).
    const Case cases[] = {
        {good, 200,
         R"({"schema":"1","channel":"c","target":"other","slots":{},"packs":[{"id":"flow","name":"Flow","version":"1.0","asset":"f.tar.zst","sha256":"ab","bytes":5,"requires":[],"slots":[],"totalBytes":0}]})"},
        {big, 200, R"({"schema":"1","channel":"c","target":"t","slots":{},"packs":[]})"},
        {big + " ", 200, "pack feed unreadable: "},
        {"", 404, "pack feed unreachable (BASE/packs/t/packs.json): "},
        {R"({"schema":"1","channel":"c","target":"t"})", 200, "pack feed malformed: missing field `packs`"},
        {R"({"schema":"1","channel":"c","target":"t","packs":[{"id":"a","version":"1","version":"2"}]})", 200,
         "pack feed malformed: packs[0]: duplicate field `version`"},
        {R"({"schema":"1","channel":"c","target":"t","packs":[{"id":"a","name":"n","version":"1","asset":"a","sha256":"s","bytes":"5"}]})",
         200, "pack feed malformed: packs[0].bytes: invalid type"},
        {R"({"schema":"1","channel":"c","target":"t","packs":[{"id":"a","name":"n","version":"1","asset":"a","sha256":"s","bytes":-1}]})",
         200, "pack feed malformed: packs[0].bytes: invalid value"},
    };
    for (const Case& c : cases) {
        FeedServer server({{"/packs/t/packs.json", {{c.status, c.body}}}});
        auto feed = load_pack_feed(server.base(), "t", platform::Environment::of({}));
        std::string expect = c.result;
        // The server's address is known only once it runs, so the table holds BASE in its place.
        if (auto at = expect.find("BASE"); at != std::string::npos) expect.replace(at, 4, server.base());
        // A wrong outcome fails in either branch, since a reply never equals an error text and an
        // error never starts with the reply.
        if (feed) {
            EXPECT_EQ(fdn::json::to_compact(pack_feed_to_json(*feed)), expect);
        } else {
            EXPECT_TRUE(feed.error().message().starts_with(expect)) << feed.error().message();
        }
    }
    // The base is joined as it stands, so a trailing slash in it is doubled.
    EXPECT_EQ(pack_feed_url("https://f/", "t"), "https://f//packs/t/packs.json");
}

}  // namespace
}  // namespace lwcore
