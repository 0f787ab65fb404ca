/*
 * Checks that equal JSON values, however they are spelled, serialize to one canonical byte string,
 * and that digests over labelled data stay fixed. The tests climb a chain: text through parse() to
 * canonical bytes, then domain_digest() over a label and raw parts, then canonical_digest() over a
 * label and a parsed value. Expected results are literals, so a change in member sorting, number
 * formatting or digest framing shows up as a mismatch.
 */
#include <regex>

#include <gtest/gtest.h>

#include "foundation/json_digest.hpp"

using namespace fdn::json;

namespace {

TEST(JsonCanonical, EqualValuesGiveIdenticalBytes) {
    // Member order, whitespace and escapes differ; the values are equal.
    const char* texts[] = {
        R"({"b":[1,2.50,"x\/y"],"a":{"d":null,"c":true}})",
        "{ \"a\" : { \"c\" : true , \"d\" : null } ,\n \"b\" : [ 1 , 2.5 , \"x/y\" ] }",
        R"({"\u0061":{"\u0063":true,"d":null,"c":true},"b":[1,25e-1,"\u0078\/\u0079"]})",
    };
    for (const char* t : texts) {
        auto v = parse(t);
        ASSERT_TRUE(v.has_value()) << t;
        EXPECT_EQ(canonical_bytes(canonicalize(*v)), R"({"a":{"c":true,"d":null},"b":[1,2.5,"x/y"]})") << t;
    }
    EXPECT_EQ(canonical_bytes(Value::object()), "{}");
    EXPECT_EQ(canonical_bytes(Value::array()), "[]");
    EXPECT_EQ(canonical_bytes(Value("")), R"("")");
    // Members sort by byte value: B (0x42) comes before a (0x61), a before its extensions a0 and
    // aa, and é, whose UTF-8 starts with 0xC3, after z (0x7A). Array elements keep their places.
    auto nested = parse(R"([{"b":1,"B":2,"a":3,"aa":4,"a0":5},{"z":1,"é":2}])");
    EXPECT_EQ(canonical_bytes(*nested), R"([{"B":2,"a":3,"a0":5,"aa":4,"b":1},{"z":1,"é":2}])");
    EXPECT_EQ(canonical_bytes(*parse(R"({"a":1,"a":2})")), R"({"a":2})");
}

TEST(JsonCanonical, DomainDigestVectors) {
    // Every expected digest was computed once with sha256sum over the exact bytes, e.g.
    //   printf "%s\0%s\0%s" x.v1 ab c | sha256sum
    struct Case {
        std::string label;
        std::vector<std::string> parts;
        const char* digest;
    };
    // The x.v1 rows show why parts need separators: ab+c, a+bc and abc join to the same letters
    // yet must hash differently, as must no parts, one empty part and two empty parts.
    const Case cases[] = {
        {"rovoze.capability.request.v1", {"POST", "/api/rovoze/challenges", R"({"a":1})"},
         "88ba31a64f2bb66721b39bf993d1ff8d616b96bb82e89ad795067b22e177e4e6"},
        {"rovoze.capability.request.v1", {"GET", "/", ""}, "6ca9c9a1615420fa1d27c3d214c412edfa42983ad5e867c938a056eb789b54b0"},
        {"x.v1", {"ab", "c"}, "5cd4d79dc5245482fca41cb5b872d83dcf6bbbb3f1c022fa6f2ddccc9f67f526"},
        {"x.v1", {"a", "bc"}, "6578e2d56efdaa1dc2be81f6851d07fd305212f25b88282a52994617731b4f03"},
        {"x.v1", {"abc"}, "d05d7e4040d481b57c3859adad32cfab0d3f4065857e084e402018dbe642be16"},
        {"x.v1", {""}, "5227e9c588e8ff15916bd7388920d7721d06a0e3b8865b010de0750b8746043a"},
        {"x.v1", {"", ""}, "0af0b31282fa4c42d6f6ac6138cf349f38262d9a58f65e295cf44f31727be396"},
        {"x.v1", {}, "0c8c5a8510af54b487011a46ae990c54733887262ae9f4bb60c890bd0eec551a"},
        {"re-diru.capability.response.v1", {"200", R"({"ok":true})"},
         "4b71137a5357156cbe670a7fe9bcb34cf40d89e3072dea4ce311c4b0d11113e7"},
    };
    const std::regex hex64("[0-9a-f]{64}");
    for (const auto& c : cases) {
        std::vector<std::string_view> parts(c.parts.begin(), c.parts.end());
        auto d = fdn::domain_digest(c.label, parts);
        EXPECT_EQ(d, c.digest) << c.label;
        EXPECT_TRUE(std::regex_match(d, hex64));
    }
    // Passing the parts as a braced list must give the same digest as the vector above. Index 2 is
    // the ab, c row, so a row inserted before it breaks this check.
    EXPECT_EQ(fdn::domain_digest("x.v1", {"ab", "c"}), cases[2].digest);
}

// Each document must be valid JSON, because the parse result is dereferenced unchecked.
TEST(JsonCanonical, CanonicalDigestVectors) {
    struct Case {
        const char* label;
        const char* document;
        const char* digest;
    };
    const Case cases[] = {
        {"rovoze.agent-app.permission-ceiling.v1",
         R"({"tools":["a","b"],"network":[],"workspace":["rw"],"secrets":["k"]})",
         "b5d5671a9cdd46cde6245f460dfc61a6a1388c8c0907ce17f484da036b35e314"},
        {"lw-agent.rovoze-runtime.graph.v1", "null", "c72f160489f982dbd94b78e5c14bc91fe97d2035e64b55e640fc70fbae265344"},
        {"lw-agent.rovoze-runtime.graph.v1", R"({"b":[1,2.50,"x\/y"],"a":{"d":null,"c":true}})",
         "3b9ca3be7b7bd50118b4097b1b04fff669e8f441e2e0cd4ea95e7ab1803dfd21"},
    };
    for (const auto& c : cases) EXPECT_EQ(fdn::canonical_digest(c.label, *parse(c.document)), c.digest) << c.document;
}

}  // namespace
