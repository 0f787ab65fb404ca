/*
 * Checks the order in which the list sorters leave JSON records, plain texts and name/value
 * entries. Most tests build records that pair a sort key with a "tag", sort the list in place and
 * compare the tags from front to back, so records with equal or missing keys can still be told
 * apart. The expected lists fix what a change could easily break: keys compared as bytes, the
 * place of records without a usable key, and the input order kept among equal keys.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "service_core/list_order.hpp"

using fdn::json::Object;
using fdn::json::Value;
using rediru::JsonList;

namespace {

// An object with one member `name` set to `v`, plus a "tag" to tell equal keys apart.
Value rec(std::string_view name, Value v, std::string tag) {
    Object o;
    o.emplace(std::string(name), std::move(v));
    o.emplace("tag", Value(std::move(tag)));
    return Value(std::move(o));
}
// A record without a sort key, for the cases where the member is missing rather than of the wrong
// type.
Value tagged(std::string tag) {
    Object o;
    o.emplace("tag", Value(std::move(tag)));
    return Value(std::move(o));
}

std::vector<std::string> tags(const JsonList& list) {
    std::vector<std::string> out;
    for (const auto& v : list) {
        if (v.is_object() && v.as_object().count("tag") != 0) {
            out.push_back(v.as_object().at("tag").as_string());
        } else {
            // An item without a tag still leaves a mark, so a list may mix objects with bare
            // values: Value("a text") becomes "text:a text", and what is neither tagged nor a
            // string becomes "other".
            out.push_back(v.is_string() ? "text:" + v.as_string() : "other");
        }
    }
    return out;
}

}  // namespace

// A missing member, a member of another type and a value that is no object all give "", the same
// key as a member that really is empty. The number 5 is not turned into "5".
TEST(ListOrder, MemberSortKeyTakesOnlyStringMembers) {
    struct Case { Value record; std::string_view expected; };
    Case cases[] = {
        {rec("appId", "alpha", "t"), "alpha"},
        {rec("appId", "", "t"), ""},
        {rec("appId", 5, "t"), ""},
        {rec("appId", nullptr, "t"), ""},
        {rec("appId", true, "t"), ""},
        {rec("appId", Value::array(), "t"), ""},
        {rec("appId", Value::object(), "t"), ""},
        {rec("other", "x", "t"), ""},
        {Value("appId"), ""},
        {Value(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rediru::member_sort_key(c.record, "appId"), c.expected);
}

TEST(ListOrder, TextOrderIsByUnsignedBytes) {
    // Digits are not read as numbers: "10" comes before "9" because '1' (0x31) is below '9'
    // (0x39). Case is not folded either, so "B" (0x42) comes before "a" (0x61).
    std::vector<std::string> texts{"b", "B", "a", "10", "9", ""};
    rediru::sort_texts(texts);
    EXPECT_EQ(texts, (std::vector<std::string>{"", "10", "9", "B", "a", "b"}));

    // The accented texts start with byte 0xC3. Compared as signed char it would be negative and
    // sort before ASCII; as unsigned it lies above 'z' (0x7A), so both end up after "zoo", with C3
    // 89 before C3 A9.
    std::vector<std::string> more{"\xc3\xa9t\xc3\xa9", "zoo", "\xc3\x89t\xc3\xa9", "beta", "Beta", "alpha",
                                  "app-9", "app-10", "1.9.0", "1.10.0", "Zeta"};
    rediru::sort_texts(more);
    EXPECT_EQ(more, (std::vector<std::string>{"1.10.0", "1.9.0", "Beta", "Zeta", "alpha", "app-10", "app-9",
                                              "beta", "zoo", "\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}));
}

TEST(ListOrder, EachSorterUsesItsKeyDirectionAndKeepsTies) {
    using Sorter = std::function<void(JsonList&)>;
    struct Case {
        const char* name;
        Sorter sort;
        JsonList input;
        std::vector<std::string> expected_tags;
    };
    // A record without a usable key sorts as "", so it ends up last in the descending lists (runs,
    // mtime) and first in the ascending ones. Reversing a stable ascending sort would give
    // "newest, second, first" in the second case, which is why the descending order needs its own
    // comparison. In the mtime case 10:00+02:00 is the earlier instant (08:00 UTC), yet its text
    // is greater than "09:00:00Z" and goes first.
    Case cases[] = {
        {"runs newest first, keyless last in input order",
         rediru::sort_runs,
         {rec("runId", "run_20260101T000000Z_0001", "0101"), tagged("none"),
          rec("runId", "run_20260102T000000Z_0001", "0102"), rec("runId", 5, "number")},
         {"0102", "0101", "none", "number"}},
        {"runs with equal ids keep listing order (descending is not reversed ascending)",
         rediru::sort_runs,
         {rec("runId", "run_20260101T235959Z", "first"), rec("runId", "run_20260102T000000Z", "newest"),
          rec("runId", "run_20260101T235959Z", "second")},
         {"newest", "first", "second"}},
        {"log sources by mtime, null mtime last, texts not instants",
         rediru::sort_log_sources_by_mtime,
         {rec("mtime", nullptr, "null"), rec("mtime", "2026-01-01T10:00:00+02:00", "plus2"),
          rec("mtime", "2026-01-01T09:00:00Z", "utc")},
         {"plus2", "utc", "null"}},
        {"log sources by label",
         rediru::sort_log_sources_by_label,
         {rec("label", "tessery/b.log", "b"), rec("label", "Tessery/a.log", "A"), rec("label", "a.log", "a")},
         {"A", "a", "b"}},
        {"archived apps: keyless and non-objects first in input order",
         rediru::sort_archived_apps,
         {rec("appId", "zeta", "zeta"), Value("a text"), tagged("noid"), rec("appId", "alpha", "alpha")},
         {"text:a text", "noid", "alpha", "zeta"}},
        {"catalog stray entries by name",
         rediru::sort_catalog_entries,
         {rec("name", "junk.txt", "junk"), rec("name", "Notes", "Notes"), rec("name", "_tmp", "_tmp")},
         {"Notes", "_tmp", "junk"}},
        {"projects by id, keyless first",
         rediru::sort_projects,
         {rec("id", "proj-b", "b"), rec("id", nullptr, "null"), rec("id", "proj-a", "a")},
         {"null", "a", "b"}},
        {"category apps after an append",
         rediru::sort_category_apps,
         {rec("appId", "zeta", "zeta"), rec("appId", "beta", "beta"), rec("appId", "alpha", "alpha")},
         {"alpha", "beta", "zeta"}},
    };
    // Not const, because each sorter rearranges the case's own input.
    for (auto& c : cases) {
        c.sort(c.input);
        EXPECT_EQ(tags(c.input), c.expected_tags) << c.name;
    }
}

TEST(ListOrder, DistributionsCompareTheWholeKeyText) {
    // A null id or version leaves the member out altogether, which gives the keys "@" and "@3"
    // below.
    auto dist = [](Value id, Value version, std::string tag) {
        Object o;
        if (!id.is_null()) o.emplace("id", std::move(id));
        if (!version.is_null()) o.emplace("version", std::move(version));
        o.emplace("tag", Value(std::move(tag)));
        return Value(std::move(o));
    };
    // The key is the joined text id@version, not id first and version second. "a-b@1" therefore
    // comes before "a@2", since '-' (0x2D) is below '@' (0x40), although the id "a" alone would
    // come before "a-b". Versions are compared as text too: 1.10.0, 1.9.0, 2.
    JsonList list{dist("a", "2", "a@2"), dist("a", "1.9.0", "a@1.9.0"), dist("a-b", "1", "a-b@1"),
                  dist("a", "1.10.0", "a@1.10.0"), dist(nullptr, nullptr, "@"), dist(nullptr, "3", "@3")};
    rediru::sort_distributions(list);
    EXPECT_EQ(tags(list), (std::vector<std::string>{"@", "@3", "a-b@1", "a@1.10.0", "a@1.9.0", "a@2"}));
    EXPECT_TRUE(rediru::distribution_precedes(dist("a-b", "1", ""), dist("a", "2", "")));
    // Equal keys must not precede each other, as a sort's comparison has to be a strict order.
    EXPECT_FALSE(rediru::distribution_precedes(dist("a", "2", ""), dist("a", "2", "")));
}

TEST(ListOrder, ShortListsComeBackUnchanged) {
    JsonList empty;
    rediru::sort_runs(empty);
    EXPECT_TRUE(empty.empty());
    // A lone item that is not an object has no id or version to read, and must still come back as
    // it was.
    JsonList one{Value("not an object")};
    rediru::sort_distributions(one);
    EXPECT_EQ(one, JsonList{Value("not an object")});
}

TEST(ListOrder, EntriesAndMergeLeaseIds) {
    // The name "b" appears twice on purpose: building an object keeps the later value 3, while
    // sorting the entries keeps both, 1 before 3. The entries are used again after the object is
    // built, so building it must leave them as they are.
    std::vector<rediru::JsonEntry> entries{{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}};
    Value built = rediru::object_from_entries(entries);
    ASSERT_TRUE(built.is_object());
    const auto& members = built.as_object();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members.begin()->first, "a");
    EXPECT_EQ(members.at("a"), Value(2));
    EXPECT_EQ(members.at("b"), Value(3));

    rediru::sort_json_entries(entries);
    EXPECT_EQ(entries[0].first, "a");
    EXPECT_EQ(entries[1].second, Value(1));  // stable: the earlier "b" stays first
    EXPECT_EQ(entries[2].second, Value(3));

    EXPECT_EQ(rediru::sorted_unique_texts({"lease_b", "lease_a", "lease_b"}),
              (std::vector<std::string>{"lease_a", "lease_b"}));
}
