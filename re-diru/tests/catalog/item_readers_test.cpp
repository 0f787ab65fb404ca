// The catalog's own readers and item builders: the projection item, the archive listing of a
// bundle, the curation items and the project scan's naming rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/apps_overview.hpp"
#include "catalog/curation.hpp"
#include "catalog/install.hpp"
#include "catalog/projects_scan.hpp"
#include "support/temp_dir.hpp"
#include "support/json_replies.hpp"

namespace fs = std::filesystem;
using fdn::json::Object;
using fdn::json::Value;
using rediru::testing::obj;
using fdn::test::TempDir;
using Lines = std::vector<std::string>;

// The array form is positional: appId, instanceId, status. The object form goes by key, and the
// unknown "extra" key does not fail the decode.
TEST(ProjectionItem, ObjectOrThreeElementArray) {
    auto full = obj({{"appId", "a"}, {"instanceId", "i"}, {"status", "running"}, {"extra", Value(fdn::json::Array{1})}});
    auto item = rediru::decode_projection_item(full);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->appId, "a");
    EXPECT_EQ(item->status, "running");

    auto arr = rediru::decode_projection_item(Value(fdn::json::Array{"a", "i", "running"}));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->instanceId, "i");

    struct Case { Value item; std::string error; };
    // Each item breaks one rule, and the whole error text is compared, so a changed wording fails
    // here too. The second case has all three keys, which leaves the integer appId as its only
    // fault.
    Case cases[] = {
        {obj({{"appId", "a"}, {"instanceId", "i"}}), "missing field `status`"},
        {obj({{"appId", 5}, {"instanceId", "i"}, {"status", "s"}}), "invalid type: integer `5`, expected a string"},
        {Value(fdn::json::Array{"a", "i"}), "invalid length 2, expected struct ProjectionItem with 3 elements"},
        {Value("a"), "invalid type: string \"a\", expected struct ProjectionItem"},
    };
    for (const auto& c : cases) {
        auto r = rediru::decode_projection_item(c.item);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
    }
}


TEST(BundleInstall, ArchiveListingNamesEntries) {
    // Of the four lines here, the empty one and the one holding just a tab and a space are
    // dropped. The others lose their surrounding blanks and the carriage return, and a backslash
    // becomes a slash, so "  a\b \r" gives "a/b".
    EXPECT_EQ(rediru::collect_text_lines("  a\\b \r\n\n c/d\n\t \n"), (Lines{"a/b", "c/d"}));

}

TEST(CurationItems, CopyFieldsAndPathsAsText) {
    auto restored = rediru::format_restore_items({{"alpha", "2-tools", "/arch/alpha", "/apps/2-tools/alpha"}});
    EXPECT_EQ(restored, (std::vector<Value>{obj({{"appId", "alpha"}, {"category", "2-tools"},
                                                 {"from", "/arch/alpha"}, {"to", "/apps/2-tools/alpha"}})}));

    // Each initializer gives the source path, the archive path, the category and the app's JSON
    // entry. A numeric appId stays a number; an entry without one, or one that is no object, gives
    // null. The byte 0xff is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
    auto archived = rediru::archived_entry_json({
        {"/apps/x/a", "/arch/a", "x", obj({{"appId", 7}})},
        {"/apps/x/\xff", "/arch/b", "x", obj({{"name", "no id"}})},
        {"/apps/x/c", "/arch/c", "x", Value("not an object")},
    });
    ASSERT_EQ(archived.size(), 3u);
    EXPECT_EQ(archived[0], obj({{"appId", 7}, {"category", "x"}, {"from", "/apps/x/a"}, {"to", "/arch/a"}}));
    EXPECT_EQ(archived[1], obj({{"appId", nullptr}, {"category", "x"}, {"from", "/apps/x/\xEF\xBF\xBD"}, {"to", "/arch/b"}}));
    EXPECT_TRUE(archived[2].as_object().at("appId").is_null());
}


TEST(ProjectsScan, NonAsciiSourceFileNamesAreLabelled) {
    TempDir dir;
    for (const char* name : {"\xe6\xa0\x87\xe9\xa2\x98.sc", "title.sc", "\xe6\xa0\x87\xe9\xa2\x98.txt",
                             "caf\xc3\xa9.SC", "caf\xc3\xa9.dov", "caf\xc3\xa9.lth", "caf\xc3\xa9.vxx"})
        std::ofstream(dir / name) << "x";
    // A folder is listed like a file when its name qualifies.
    fs::create_directory(dir / "\xc3\xa9t\xc3\xa9.vx");
    auto found = rediru::collect_dir_entries(dir.path(), "Sections");
    // Directory iteration has no set order, so the result is sorted by bytes: 0x63 ("c"), then
    // 0xc3, then 0xe6.
    std::sort(found.begin(), found.end());
    // "title.sc" is left out as plain ASCII. The other absentees have non-ASCII names but
    // extensions that do not match, and ".SC" shows that case counts.
    EXPECT_EQ(found, (Lines{"Sections/caf\xc3\xa9.dov", "Sections/\xc3\xa9t\xc3\xa9.vx",
                            "Sections/\xe6\xa0\x87\xe9\xa2\x98.sc"}));
    EXPECT_TRUE(rediru::collect_dir_entries(dir / "missing", "Apps").empty());
}
