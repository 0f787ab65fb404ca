/*
 * Pins down how the JSON parser reads text: which values it yields, how numbers and strings are
 * normalized, and the exact wording and position of its errors. Most cases go through a table of
 * input and expected text, with the parsed value written back by to_compact() so that one string
 * comparison covers both reading and writing. The later tests cover input modes, the nesting
 * limit, reading back written text, and the variant that keeps members in text order, which is
 * compared with parse() case by case.
 */
#include <gtest/gtest.h>

#include "foundation/json.hpp"

using namespace fdn::json;

namespace {

// Text in, compact text out (or the error text).
std::string roundtrip(std::string_view text, Input input = Input::Bytes) {
    auto v = parse(text, input);
    // The prefix keeps failures distinct from values, since no compact JSON text starts with the
    // letter e.
    if (!v) return "error: " + v.error().text();
    return to_compact(*v);
}

// The expected side is compact JSON or an error text; whether the error prefix is part of it
// depends on the table.
struct ParseCase {
    std::string in;
    std::string out;
};

TEST(JsonParse, ValuesAndNumberForms) {
    // An integer stays exact from -9223372036854775808 to 18446744073709551615; one step outside
    // that range it becomes a double. So does -0, because an integer cannot hold the sign. Doubles
    // print with a fraction up to 1e15 and with an exponent from 1e16, and the small end switches
    // between 0.00001 and 1e-6. Underflow is no error: 2e-324 is less than half the smallest
    // double and rounds to 0.0, while 3e-324 rounds up to 5e-324.
    const ParseCase cases[] = {
        {"10", "10"},
        {" \t\r\n10 \n", "10"},
        {"1.50", "1.5"},
        {"1e2", "100.0"},
        {"1E2", "100.0"},
        {"1e15", "1000000000000000.0"},
        {"1e16", "1e+16"},
        {"0.00001", "0.00001"},
        {"0.000001", "1e-6"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"-0", "-0.0"},
        {"-0.0", "-0.0"},
        {"0", "0"},
        {"1e-400", "0.0"},
        {"2e-324", "0.0"}, {"3e-324", "5e-324"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {R"({"b":[1,2.50,"x\/y"],"a":{"d":null,"c":true}})", R"({"a":{"c":true,"d":null},"b":[1,2.5,"x/y"]})"},
        {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        {R"("\u00e9\ud83d\ude00\u0000")", "\"\xc3\xa9\xf0\x9f\x98\x80\\u0000\""},
        {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
        {"[]", "[]"},
        {"[ ]", "[]"},
        {"{ }", "{}"},
        {"[true,false,null]", "[true,false,null]"},
    };
    for (const auto& c : cases) EXPECT_EQ(roundtrip(c.in), c.out) << c.in;
}

TEST(JsonParse, ErrorTextsAndLocations) {
    const ParseCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\n", "EOF while parsing an object at line 2 column 0"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nil", "expected ident at line 1 column 2"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"fals3", "expected ident at line 1 column 5"},
        {"x", "expected value at line 1 column 1"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{}\n\n}", "trailing characters at line 3 column 1"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12g4")", "invalid escape at line 1 column 7"},
        {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"[\"ok\",\n \"\xc3\x28\"]", "invalid unicode code point at line 2 column 5"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
        {"\"\xff\tx\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    };
    // This table leaves out the prefix that roundtrip() puts before an error, so it is added here;
    // an input that parses can then never match.
    for (const auto& c : cases) EXPECT_EQ(roundtrip(c.in), "error: " + c.out) << c.in;
}

// Eof means the text stopped too early, Syntax that a byte present was wrong, including extra text
// after a complete value. The error from parse_value() carries its finished text as a field, while
// parse() builds it through text().
TEST(JsonParse, ErrorClasses) {
    EXPECT_EQ(parse("[1,").error().cls, ErrorClass::Eof);
    EXPECT_EQ(parse("[1,]").error().cls, ErrorClass::Syntax);
    EXPECT_EQ(parse("{\"a\":1}x").error().cls, ErrorClass::Syntax);
    EXPECT_FALSE(parse_value("[").has_value());
    EXPECT_EQ(parse_value("[").error().text, "EOF while parsing a list at line 1 column 1");
}

// Text skips the UTF-8 check: a lone 0xFF passes through unchanged here, whereas the same input as
// Bytes gives the invalid code point error listed above.
TEST(JsonParse, TextInputTakesBytesAsTheyAre) {
    EXPECT_EQ(roundtrip("\"\xc3\xa9\"", Input::Text), "\"\xc3\xa9\"");
    EXPECT_EQ(roundtrip("\"\xc3\xa9\"", Input::Bytes), "\"\xc3\xa9\"");
    EXPECT_EQ(roundtrip("\"\xff\"", Input::Text), "\"\xff\"");
}

TEST(JsonParse, NestingLimit) {
    // Brackets are balanced so that depth alone can make the parse fail. 127 levels pass, and the
    // 128th opening bracket is the one reported, hence column 128.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(127)).has_value());
    EXPECT_EQ(parse(nested(128)).error().text(), "recursion limit exceeded at line 1 column 128");
    // Objects count toward the same limit as arrays. These are left unclosed, yet the limit is hit
    // at the last brace, before the end of the text could be reported.
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    EXPECT_EQ(parse(objects).error().message, "recursion limit exceeded");
    // A very deep document fails without exhausting the stack.
    EXPECT_EQ(parse(std::string(1'000'000, '[')).error().message, "recursion limit exceeded");
}

TEST(JsonParse, WrittenTextReadsBack) {
    Value v = Value::object();
    // The values are ones a careless writer would lose: 0.1 + 0.2 needs 17 significant digits, and
    // the largest unsigned integer does not fit a double exactly. The NUL is appended as a
    // separate string because a literal converted from char* would end at it.
    v.set("s", "tab\t nul" + std::string(1, '\0') + " \xe2\x80\xa8")
        .set("n", Value(Array{Value(0.1 + 0.2), Value(-0.0), Value(1e-7), Value(1e300), Value(-5), Value(18446744073709551615ull)}))
        .set("o", Value(Object{{"x", Value(nullptr)}, {"y", Value(Array{})}}));
    auto compact = parse(to_compact(v));
    ASSERT_TRUE(compact.has_value());
    EXPECT_EQ(*compact, v);
    auto pretty = parse(to_indented(v), Input::Text);
    ASSERT_TRUE(pretty.has_value());
    EXPECT_EQ(*pretty, v);
}

// Configs and peers' replies pass through in their writer's order: every object at every depth keeps
// the order of the text, a repeated name keeps its first place with the later value, and everything
// else (numbers, strings, checks, error texts) is what parse() gives.
TEST(JsonParse, InTextOrderKeepsTheWritersOrder) {
    // Successes and failures are mixed here, so the error rows spell out the prefix. In the second
    // row b keeps its first place but takes the later value 3, where parse() would give a before
    // b.
    const ParseCase cases[] = {
        {R"({"z":1,"a":{"y":[{"q":1,"b":2}],"c":null},"m":"t"})", R"({"z":1,"a":{"y":[{"q":1,"b":2}],"c":null},"m":"t"})"},
        {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
        {R"( {} )", "{}"},
        {R"([10.0,-3,18446744073709551616])", "[10.0,-3,1.8446744073709552e+19]"},
        {"{\"a\":\"\xff\"}", "error: invalid unicode code point at line 1 column 8"},
        {R"({"a":1,})", "error: trailing comma at line 1 column 8"},
        {R"({"a":1} x)", "error: trailing characters at line 1 column 9"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto v = parse_in_text_order(c.in);
        const std::string got = v ? to_compact(*v) : "error: " + v.error().text();
        EXPECT_EQ(got, c.out) << c.in;
        // The same document as parse() reads it, but for the order of the members.
        auto sorted = parse(c.in);
        // Stopping on a mismatch matters: past this point both results hold a value or both hold
        // an error, so the accesses below are valid for each.
        ASSERT_EQ(v.has_value(), sorted.has_value()) << c.in;
        // Canonical bytes sort the members of both values, which removes the one permitted
        // difference.
        if (v) EXPECT_EQ(canonical_bytes(*v), canonical_bytes(*sorted)) << c.in;
        else EXPECT_EQ(v.error().text(), sorted.error().text()) << c.in;
    }
    auto v = parse_in_text_order(R"({"b":{"d":1,"c":2}})");
    ASSERT_TRUE(v && v->is_ordered_object());
    // Order has to be kept in nested objects as well, not just at the top.
    EXPECT_TRUE(v->find("b")->is_ordered_object());
    EXPECT_EQ(parse_value_in_text_order("[").error().text, "EOF while parsing a list at line 1 column 1");
    // The nesting limit applies to this entry point too, with the same 128 levels of objects.
    std::string deep;
    for (int i = 0; i < 128; ++i) deep += "{\"a\":";
    EXPECT_EQ(parse_in_text_order(deep).error().message, "recursion limit exceeded");
}

}  // namespace
