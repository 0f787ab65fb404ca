/*
 * Tests for the small text, query, JSON and path helpers of the service. Most tests walk a table
 * of inputs with the result each must give, printing the input when a check fails. Lines, for
 * instance, are cut both by collect_lines and by repeated next_text_line calls, and the two must
 * agree.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "service_core/request_records.hpp"
#include "service_core/support_readers.hpp"
#include "support/json_replies.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using fdn::json::Object;
using fdn::json::Value;
using rediru::testing::obj;
using Lines = std::vector<std::string>;

TEST(LineRule, CutsAtLfAndDropsTheCrBeforeIt) {
    struct Case { std::string text; Lines lines; };
    // Only a CR directly before an LF goes, so a CR that ends the text stays. A final LF opens no
    // further line: "\n" gives one empty line, "" gives none.
    Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"a\n\nb\r", {"a", "", "b\r"}},
        {"\n", {""}},
        {"  x \n", {"  x "}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rediru::collect_lines(c.text), c.lines) << c.text;
        // next_text_line moves this view forward and returns no value at the end, which keeps an
        // empty line apart from the end of the text.
        std::string_view rest = c.text;
        Lines walked;
        while (auto line = rediru::next_text_line(rest)) walked.push_back(*line);
        EXPECT_EQ(walked, c.lines) << c.text;
    }
}

TEST(LineRule, SlashPieces) {
    struct Case { std::string text; std::vector<std::string_view> pieces; };
    // Empty pieces are kept, so the count is slashes plus one: "a//b/" has three slashes and gives
    // four pieces, and the empty text gives one.
    Case cases[] = {
        {"/run/a", {"", "run", "a"}},
        {"a//b/", {"a", "", "b", ""}},
        {"plain", {"plain"}},
        {"", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(rediru::collect_lines_b(c.text), c.pieces) << c.text;
}

TEST(TextRepair, InvalidUtf8BecomesReplacementCharacters) {
    struct Case { std::string bytes; std::string text; };
    // The literal after \xff is split because the hex escape would otherwise take the b as another
    // digit.
    Case cases[] = {
        {"plain", "plain"},
        {"\xe6\xa0\x87", "\xe6\xa0\x87"},
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"\xe6\xa0", "\xEF\xBF\xBD"},                       // cut sequence: one replacement
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
        {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
    };
    for (const auto& c : cases) EXPECT_EQ(rediru::utf8_lossy(c.bytes), c.text);
    // The limit counts characters, not bytes: two characters of three bytes each make six bytes.
    EXPECT_EQ(rediru::utf8_prefix("\xe6\xa0\x87\xe9\xa2\x98x", 2), "\xe6\xa0\x87\xe9\xa2\x98");
    EXPECT_EQ(rediru::utf8_prefix("ab", 240), "ab");
    // The first three bytes are U+3000, so trimming has to know more than ASCII space; the inner
    // space stays.
    EXPECT_EQ(fdn::trim_unicode_space("\xe3\x80\x80 x y\t\r\n"), "x y");
}

TEST(InstallQuery, ReadsFormEncodedPairs) {
    struct Case {
        std::string query;
        std::optional<std::string> app_id, category;
        std::optional<bool> overwrite;
        std::string refusal;  // empty: accepted
    };
    using std::nullopt;
    // A name without "=" reads as empty text, not as absent; unknown names and empty pairs are
    // passed over, and a broken escape such as %zz stays as written.
    Case cases[] = {
        {"appId=my-app&overwrite=true&x=1", "my-app", nullopt, true, ""},
        {"", nullopt, nullopt, nullopt, ""},
        {"category=3-general+x&&appId=", "", "3-general x", nullopt, ""},
        {"appId=caf%C3%A9%2Fx&overwrite=false", "caf\xc3\xa9/x", nullopt, false, ""},
        {"appId=%zz%ff", "%zz\xEF\xBF\xBD", nullopt, nullopt, ""},
        {"appId", "", nullopt, nullopt, ""},
        {"overwrite=1", nullopt, nullopt, nullopt, "provided string was not `true` or `false`"},
        {"overwrite=TRUE", nullopt, nullopt, nullopt, "provided string was not `true` or `false`"},
        {"appId=a&appId=b", nullopt, nullopt, nullopt, "duplicate field `appId`"},
    };
    for (const auto& c : cases) {
        auto r = rediru::read_query(c.query, rediru::kInstallQuery);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(r) << c.query;
            // As the route answers it: the plain-text form.
            auto reply = fdn::http::body_rejection(r.error());
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, "Failed to deserialize query string: " + c.refusal);
            EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
            continue;
        }
        ASSERT_TRUE(r) << c.query;
        EXPECT_EQ(r->appId, c.app_id) << c.query;
        EXPECT_EQ(r->category, c.category) << c.query;
        EXPECT_EQ(r->overwrite, c.overwrite) << c.query;
    }
}

TEST(JsonLines, ItemsPerLineAndTailValues) {
    auto items = rediru::parse_jsonl_lines({"{\"a\":1}", "oops", "", " [true] ", "{\"a\":1} x"});
    std::vector<Value> expected{obj({{"json", obj({{"a", 1}})}}), obj({{"raw", "oops"}}), obj({{"raw", ""}}),
                                obj({{"json", Value(fdn::json::Array{true})}}), obj({{"raw", "{\"a\":1} x"}})};
    EXPECT_EQ(items, expected);

    // Unlike the items above, tail lines that do not parse are dropped, among them the last one,
    // cut off in mid-object.
    auto tail = rediru::collect_tail_lines("{\"e\":1}\n\nplain words\n{\"e\":2}\n{\"e\":");
    EXPECT_EQ(tail, (std::vector<Value>{obj({{"e", 1}}), obj({{"e", 2}})}));
}

TEST(Paths, JoinAndExists) {
    EXPECT_EQ(rediru::join_path3("/base", "runs", "x.log"), fs::path("/base/runs/x.log"));
    // An absolute second part replaces the base.
    EXPECT_EQ(rediru::join_path3("/base", "/abs", "x.log"), fs::path("/abs/x.log"));

    fdn::test::TempDir dir;
    // The stream is a temporary, closed at the end of this statement, so the file is there for the
    // checks.
    std::ofstream(dir / "title.sc") << "x";

    EXPECT_TRUE(rediru::path_exists(dir / "title.sc"));
    EXPECT_FALSE(rediru::path_exists(dir / "nope"));
    // The link itself exists but its target does not, so the answer must follow the link.
    fs::create_symlink(dir / "nope", dir / "dangling");
    EXPECT_FALSE(rediru::path_exists(dir / "dangling"));
}
