/*
 * Checks the exact JSON text that values are written as in compact, indented, streamed and
 * canonical form, and the short wording that describes a value. Values are built by chained set
 * and push calls or straight from constructors, then compared with literal text. Plain objects
 * come out sorted by the bytes of their names however they were filled, while ordered objects and
 * the streaming writer keep the order they were given. One test also parses text back, so that
 * built and read objects meet the same checks. The tests share no values, so they can run in any
 * order.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json.hpp"

using namespace fdn::json;

namespace {

struct NumberCase {
    Value value;
    const char* text;
};

TEST(JsonWrite, NumberForms) {
    // The rows sit on both sides of each switch to an exponent: 1e15 is spelled out and 1e16 is
    // not, 1e-5 is spelled out and 1e-6 is not. The integer minimum keeps all its digits, while
    // the double nearest -9223372036854775809 is written rounded, with an exponent. Infinity and
    // NaN have no JSON number, so null stands in for them.
    const NumberCase cases[] = {
        {Value(std::uint64_t{0}), "0"},
        {Value(std::uint64_t{3}), "3"},
        {Value(3.0), "3.0"},
        {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value(std::int64_t{-1}), "-1"},
        {Value(0.0), "0.0"},
        {Value(-0.0), "-0.0"},
        {Value(-2.0), "-2.0"},
        {Value(100.0), "100.0"},
        {Value(12.5), "12.5"},
        {Value(1.5), "1.5"},
        {Value(123456789.125), "123456789.125"},
        {Value(1e15), "1000000000000000.0"},
        {Value(1e16), "1e+16"},
        {Value(1.5e16), "1.5e+16"},
        {Value(1e20), "1e+20"},
        {Value(1e21), "1e+21"},
        {Value(1.2345e20), "1.2345e+20"},
        {Value(18446744073709551616.0), "1.8446744073709552e+19"},
        {Value(-9223372036854775809.0), "-9.223372036854776e+18"},
        {Value(1e-5), "0.00001"},
        {Value(1.5e-5), "0.000015"},
        {Value(0.00012), "0.00012"},
        {Value(1e-6), "1e-6"},
        {Value(1e-7), "1e-7"},
        {Value(1.5e-7), "1.5e-7"},
        {Value(0.1), "0.1"},
        {Value(0.1 + 0.2), "0.30000000000000004"},
        {Value(DBL_MAX), "1.7976931348623157e+308"},
        {Value(-DBL_MAX), "-1.7976931348623157e+308"},
        {Value(std::numeric_limits<double>::denorm_min()), "5e-324"},
        {Value(DBL_MIN), "2.2250738585072014e-308"},
        {Value(std::numeric_limits<double>::infinity()), "null"},
        {Value(std::nan("")), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_compact(c.value), c.text) << c.text;
}

TEST(JsonWrite, EscapingTable) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {std::string("\0", 1), R"("\u0000")"},
        {"\t", R"("\t")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {"\x0b", R"("\u000b")"},
        {"\x1f", R"("\u001f")"},
        {"\x01", R"("\u0001")"},
        {"\"\\", R"("\"\\")"},
        {"/\x7f", "\"/\x7f\""},
        {"\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9", "\"\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9\""},
        {"plain run then \n and more", R"("plain run then \n and more")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_compact(Value(c.in)), c.out);
    // Every byte below 0x20 and the two specials are escaped; nothing else is.
    for (int b = 0; b < 256; ++b) {
        std::string s(1, static_cast<char>(b));
        std::string w = to_compact(Value(s));
        // A byte written as it is makes three characters with its quotes; the shortest escape,
        // such as \n, makes four. Lone bytes from 0x80 up are not valid UTF-8, yet they too must
        // not grow.
        bool escaped = w.size() > 3;
        // The comparison uses the int, since a signed char would turn 0x80 and up negative and so
        // count them as below 0x20. It also prints as a number on failure.
        EXPECT_EQ(escaped, b < 0x20 || b == '"' || b == '\\') << b;
    }
}

TEST(JsonWrite, ObjectsInByteOrderAndCompactLayout) {
    Value v = Value::object();
    // Names are compared as unsigned bytes: B (0x42) comes before a (0x61), a0 before aa, and a
    // name starting with 0xc3 comes last. A signed comparison would put that one first.
    v.set("b", 1).set("a", 2).set("B", 3).set("aa", 4).set("a0", 5).set("\xc3\xa9", 6).set("z", 7);
    EXPECT_EQ(to_compact(v), "{\"B\":3,\"a\":2,\"a0\":5,\"aa\":4,\"b\":1,\"z\":7,\"\xc3\xa9\":6}");
    Value arr = Value::array();
    arr.push(Value::object()).push(Value::array());
    EXPECT_EQ(to_compact(arr), "[{},[]]");
    Value named = Value::object();
    // Member names go through the same escaping as string values.
    named.set("a\tb", true);
    EXPECT_EQ(to_compact(named), R"({"a\tb":true})");
    EXPECT_EQ(to_compact(Value()), "null");
    EXPECT_EQ(to_compact(Value(false)), "false");
}

// Names longer than a machine word, alike in their first eight bytes or differing only past them,
// and bytes from 0x80 up, built and read in an order that is not theirs: members still iterate in
// std::string's byte order and each is found by its name.
TEST(JsonWrite, LongNamesInByteOrder) {
    // Some literals are split because a hex escape takes in every hex digit after it: without the
    // break, the b, c, d, e and f that follow \xbf would become part of the escape.
    const std::vector<std::string> names = {
        "abcdefgh",           "abcdefg",
        "abcdefgh\xc3\xa9",   "abcdefgh\x7f",
        "abcdefghi",          "abcdefgI",
        "abcdefghijklmnop",   "abcdefghijklmnoq",
        "abcdefghijklmnop1",  "\xef\xbf\xbd" "abcdefgh",
        "\x01" "\xc3\xbf" "bcdefgh", "abcdefgh\xc3\xa9z",
        "abcdefg\xc3\xa9",     "abcdefgh\xf0\x9f\x98\x80" "xyzw1234",
        "",                   "a",
    };
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());

    Value built = Value::object();
    std::string text = "{";
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The value is the name's index in the list, so a lookup that lands on the wrong member
        // shows up below as a wrong number.
        built.set(names[i], i);
        if (i != 0) text += ',';
        // Names need the writer's escaping here, since one holds the byte 0x01, which JSON does
        // not allow raw inside a string.
        write_string(text, names[i]);
        text += ':' + std::to_string(i);
    }
    text += '}';
    auto read = parse(text);
    ASSERT_TRUE(read.has_value()) << read.error().text();

    for (const Value* v : {&built, &*read}) {
        std::vector<std::string> order;
        for (const auto& [name, _] : v->as_object()) order.push_back(name);
        EXPECT_EQ(order, sorted);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const Value* member = v->find(names[i]);
            ASSERT_NE(member, nullptr) << i;
            EXPECT_EQ(member->as_u64(), i);
        }
        // This absent name shares its first eight bytes with several members and its length with
        // some, so only a comparison of the ninth byte can rule it out.
        EXPECT_EQ(v->find("abcdefgh\x81"), nullptr);
    }
}

TEST(JsonWrite, IndentedLayout) {
    Value v = Value::object();
    // Set as list, empty, none, nested, but expected as empty, list, nested, none. Empty
    // containers stay on one line at any depth, and no newline follows the last brace.
    v.set("list", Value(Array{Value(1), Value("x")}))
        .set("empty", Value::object())
        .set("none", Value::array())
        .set("nested", Value(Object{{"k", Value(nullptr)}}));
    EXPECT_EQ(to_indented(v),
              "{\n"
              "  \"empty\": {},\n"
              "  \"list\": [\n"
              "    1,\n"
              "    \"x\"\n"
              "  ],\n"
              "  \"nested\": {\n"
              "    \"k\": null\n"
              "  },\n"
              "  \"none\": []\n"
              "}");
    EXPECT_EQ(to_indented(Value::object()), "{}");
    EXPECT_EQ(to_indented(Value(2.0)), "2.0");
}

TEST(JsonWrite, StreamingWriterKeepsGivenOrder) {
    Value holder = Value::object();
    holder.set("z", 1).set("a", 2);
    Writer c;
    // The caller gives only names, values and the begin and end of containers; commas and colons
    // come from the writer. The b after schema and before a shows that streamed names are not
    // sorted, while holder, a plain object, still writes its own members sorted.
    c.begin_object().key("schema").str("x.v1").member("b", Value(1)).key("a").begin_array().u64(7).boolean(true).end_array();
    c.member("holder", holder).key("empty").begin_object().end_object().end_object();
    EXPECT_EQ(c.text(), R"({"schema":"x.v1","b":1,"a":[7,true],"holder":{"a":2,"z":1},"empty":{}})");

    Writer p(Writer::Style::Indented);
    // The empty list must close as [] on one line, although begin_array is called before anything
    // shows whether an element will follow.
    p.begin_object().key("b").str("x").key("holder").value(holder).key("list").begin_array().end_array();
    p.key("items").begin_array().begin_object().key("id").u64(1).end_object().end_array().end_object();
    EXPECT_EQ(p.text(),
              "{\n"
              "  \"b\": \"x\",\n"
              "  \"holder\": {\n"
              "    \"a\": 2,\n"
              "    \"z\": 1\n"
              "  },\n"
              "  \"list\": [],\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"id\": 1\n"
              "    }\n"
              "  ]\n"
              "}");
}

// Scalars are shown with their value, strings quoted and escaped as in JSON and numbers in their
// written form, so 1.0 stays apart from an integer. Containers give only their kind, and an
// ordered object reads the same as a plain one.
TEST(JsonWrite, DescribeFound) {
    EXPECT_EQ(describe_found(Value("a\"b\\c\n")), R"(string "a\"b\\c\n")");
    EXPECT_EQ(describe_found(Value(5)), "integer `5`");
    EXPECT_EQ(describe_found(Value(-5)), "integer `-5`");
    EXPECT_EQ(describe_found(Value(1.0)), "floating point `1.0`");
    EXPECT_EQ(describe_found(Value(-0.0)), "floating point `-0.0`");
    EXPECT_EQ(describe_found(Value(1e20)), "floating point `1e+20`");
    EXPECT_EQ(describe_found(Value(true)), "boolean `true`");
    EXPECT_EQ(describe_found(Value()), "null");
    EXPECT_EQ(describe_found(Value::array()), "sequence");
    EXPECT_EQ(describe_found(Value::object()), "map");
    EXPECT_EQ(describe_found(Value::ordered_object()), "map");
}

// Replies whose member order is their contract: insertion order on every writer, a name set again
// keeps its place, and the canonical bytes sort it like any object.
TEST(JsonWrite, OrderedObjectKeepsInsertionOrder) {
    Value inner = Value::ordered_object();
    inner.set("z", 1).set("a", 2);
    Value reply = Value::ordered_object();
    reply.set("ok", true).set("windowId", "flowapp-3100-1").set("port", 3100).set("nested", inner);
    // Replaces the value in place: ok stays first and now reads false.
    reply.set("ok", false);
    // Indexing by a name not yet present adds it at the end, as set does.
    reply["extra"] = Value::array().push(Value::ordered_object().set("y", 1).set("b", 2));
    struct Case {
        const char* what;
        std::string got;
        const char* text;
    };
    // The texts are taken as this array is built, so they still hold windowId, which is erased
    // further down. The canonical row shows sorting at each level, including the ordered object
    // inside the array.
    const Case cases[] = {
        {"compact", to_compact(reply),
         R"({"ok":false,"windowId":"flowapp-3100-1","port":3100,"nested":{"z":1,"a":2},"extra":[{"y":1,"b":2}]})"},
        {"canonical", canonical_bytes(reply),
         R"({"extra":[{"b":2,"y":1}],"nested":{"a":2,"z":1},"ok":false,"port":3100,"windowId":"flowapp-3100-1"})"},
        {"indented", to_indented(inner), "{\n  \"z\": 1,\n  \"a\": 2\n}"},
        {"writer", Writer().begin_object().member("r", inner).end_object().take(), R"({"r":{"z":1,"a":2}})"},
        {"empty", to_compact(Value::ordered_object()) + to_indented(Value::ordered_object()), "{}{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.text) << c.what;

    ASSERT_NE(reply.find("port"), nullptr);
    EXPECT_EQ(*reply.find("port"), Value(3100));
    EXPECT_EQ(reply.find("absent"), nullptr);
    // An ordered object does not answer to is_object, so code that accepts both kinds has to test
    // for each. Canonicalizing gives a plain object.
    EXPECT_FALSE(reply.is_object());
    EXPECT_TRUE(canonicalize(reply).is_object());
    // Erase tells whether a member was removed, hence true and then false. The nested member came
    // after the erased one and must still be found by name.
    EXPECT_TRUE(reply.as_ordered_object().erase("windowId"));
    EXPECT_FALSE(reply.as_ordered_object().erase("windowId"));
    // The fallback writes null, so a lost member fails the comparison instead of dereferencing a
    // null pointer.
    EXPECT_EQ(to_compact(reply.find("nested") ? *reply.find("nested") : Value()), R"({"z":1,"a":2})");
    // Same members in another order are another ordered object.
    EXPECT_NE(Value::ordered_object().set("a", 1).set("b", 2), Value::ordered_object().set("b", 2).set("a", 1));
}

}  // namespace
