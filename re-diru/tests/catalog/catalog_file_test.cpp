// The catalog document's operations and the bundle check, over real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catalog_file.hpp"
#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using fdn::test::TempDir;
using Texts = std::vector<std::string>;

// Checks the catalog operations at two levels: adding and looking up apps work on JSON parsed in
// memory, while the bundle check and the read and write test use real files in a TempDir. Error
// texts and serialised output are compared exactly, so a change of wording, member order or
// spacing fails here. This helper dereferences the parse result unchecked, so the texts passed to
// it must be valid JSON.
json::Value catalog_value(const std::string& text) { return *json::parse_value(text); }

TEST(CatalogFile, AddingAnEntry) {
    struct Case {
        const char* catalog;
        const char* category;
        const char* entry;
        const char* error;  // empty: added
        // Refused rows hold nullptr here, since the field is read only when the error text is
        // empty.
        const char* after;  // the catalog afterwards, compact
    } cases[] = {
        {R"({"categories":[{"id":"x","apps":[{"appId":"c-app"},{"appId":"a-app"}]},{"id":"y","apps":[{"appId":"z"}]}],"count":"stale"})",
         "x", R"({"appId":"b-app"})", "",
         R"({"categories":[{"apps":[{"appId":"a-app"},{"appId":"b-app"},{"appId":"c-app"}],"id":"x"},{"apps":[{"appId":"z"}],"id":"y"}],"count":4})"},
        // A duplicate is found before the category is looked up.
        {R"({"categories":[{"id":"y","apps":[{"appId":"b-app"}]}]})", "missing", R"({"appId":"b-app"})",
         "appId 'b-app' already present in catalog", nullptr},
        {R"({"categories":[{"id":"x","apps":null}]})", "x", R"({"appId":"b"})", "category 'x' has no apps array", nullptr},
        {R"({"categories":[{"id":"x","apps":[]}]})", "y", R"({"appId":"b"})", "category 'y' not in catalog", nullptr},
        {R"({"categories":{}})", "x", R"({"appId":"b"})", "catalog has no categories array", nullptr},
        {R"([1])", "x", R"({"appId":"b"})", "catalog has no categories array", nullptr},
        // Unreadable neighbours are passed over; an entry without appId sorts first.
        {R"({"categories":["text",{"id":7},{"id":"x","apps":[{"appId":"m"},5]}]})", "x", R"({"title":"no id"})", "",
         R"({"categories":["text",{"id":7},{"apps":[5,{"title":"no id"},{"appId":"m"}],"id":"x"}],"count":3})"},
    };
    // The count is taken afresh from the lists, not adjusted: the first row starts with the text
    // "stale" and ends at 4, three apps already there plus the new one. The last row reaches 3
    // because the bare number 5 in the list counts as an element too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.catalog);
        json::Value catalog = catalog_value(c.catalog);
        auto added = rediru::catalog_category_apps(catalog, c.category, catalog_value(c.entry));
        if (*c.error) {
            ASSERT_FALSE(added);
            EXPECT_EQ(added.error().text, c.error);
            // A refusal must leave the document as it was, with no half-made edit for a caller to
            // write out.
            EXPECT_EQ(catalog, catalog_value(c.catalog));
        } else {
            ASSERT_TRUE(added) << added.error().text;
            EXPECT_EQ(json::to_compact(catalog), c.after);
        }
    }
}

TEST(CatalogFile, FindingAnAppsCategory) {
    const auto catalog = catalog_value(
        R"({"categories":[{"id":"a","apps":[]},{"id":5,"apps":[{"appId":"odd"}]},{"id":"b","apps":[{"appId":"x"},{"appId":"odd"}]},{"id":"c","apps":[{"appId":"x"}]}]})");
    // Both "b" and "c" list this app; the first in document order wins.
    EXPECT_EQ(rediru::catalog_app_category(catalog, "x"), "b");
    // Category "b" lists it as well and has a text id, but the search does not go on past the
    // first category holding the app.
    EXPECT_EQ(rediru::catalog_app_category(catalog, "odd"), std::nullopt);  // its first category has no text id
    EXPECT_EQ(rediru::catalog_app_category(catalog, "none"), std::nullopt);
    EXPECT_EQ(rediru::catalog_app_category(catalog_value("[]"), "x"), std::nullopt);
}

TEST(CatalogFile, BundleCheck) {
    TempDir tmp;
    tmp.write("3-general/ok/app.zuzod", std::string("PK\x03\x04rest", 8));
    tmp.write("3-general/empty/app.zuzod", "");
    // Three bytes, one short of the four that open the accepted file above.
    tmp.write("3-general/short/app.zuzod", "PK\x03");
    tmp.write("3-general/text/app.zuzod", "hello");
    // A folder in the bundle's place does exist, so it is reported as no valid zip rather than as
    // missing.
    fs::create_directories(tmp / "3-general/folder/app.zuzod");
    const std::string missing = "缺 app.zuzod bundle（约定：<category>/<app-id>/app.zuzod）";
    const std::string not_zip = "app.zuzod 不是有效 zip bundle（缺 PK 头 / 空文件）";
    struct Case {
        const char* category;
        const char* app_id;
        Texts problems;
    } cases[] = {
        {"3-general", "ok", {}},
        {"x", "Bad", {"类目 'x' 不在约定集 1-riva-zudavor / 2-lw-codegen / 3-general", "appId 'Bad' 不是 ASCII kebab-case", missing}},
        {"3-general", "empty", {not_zip}},
        {"3-general", "short", {not_zip}},
        {"3-general", "text", {not_zip}},
        {"3-general", "folder", {not_zip}},
        {"2-lw-codegen", "ok", {missing}},
    };
    // Problems are gathered rather than ending at the first: category "x" with id "Bad" yields
    // three, in the order category, id, file. In the last row both names are valid but the file
    // lies only under "3-general", so the missing text comes alone.
    for (const auto& c : cases)
        EXPECT_EQ(rediru::check_app_bundle(tmp.path(), c.category, c.app_id), c.problems) << c.category << "/" << c.app_id;
    // The explicit length, 9 characters plus the NUL plus "x", keeps the NUL inside the name. Cut
    // at the NUL, it would read as the valid "3-general" and find the existing "ok" bundle;
    // instead both problems are expected, with the NUL kept in the message.
    EXPECT_EQ(rediru::check_app_bundle(tmp.path(), std::string("3-general\0x", 11), "ok"),
              (Texts{"类目 '3-general" + std::string(1, '\0') + "x' 不在约定集 1-riva-zudavor / 2-lw-codegen / 3-general", missing}));
}

TEST(CatalogFile, WriteKeepsTheReadBytesAndRefusesAFileChangedSinceTheRead) {
    TempDir tmp;
    const std::string original = "{\"z\":{\"b\":1,\"a\":\"\xe7\xb1\xbb\"},\"a\":[],\"z2\":{}, \"a\":[1]}";
    const fs::path path = tmp.write("catalog-by-category.json", original);
    // A mode narrower than the usual default, so that the check after the write shows the new file
    // keeps it.
    fs::permissions(path, fs::perms(0600));
    auto loaded = rediru::read_catalog(path);
    ASSERT_TRUE(loaded) << loaded.error().text;
    ASSERT_TRUE(rediru::write_catalog(path, *loaded, loaded->value));
    // The backup holds the bytes as read, with the member order and the repeated name that parsing
    // loses.
    EXPECT_EQ(*fdn::read_file(path.string() + ".bak"), original);
    // Members sorted at every level, the last of a repeated name kept, non-ASCII text as UTF-8.
    EXPECT_EQ(*fdn::read_file(path), "{\n  \"a\": [\n    1\n  ],\n  \"z\": {\n    \"a\": \"\xe7\xb1\xbb\",\n    \"b\": 1\n  },\n  \"z2\": {}\n}\n");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));

    // The write above changed the file, so the earlier read no longer matches the disk and a fresh
    // one is needed.
    auto again = rediru::read_catalog(path);
    ASSERT_TRUE(again);
    tmp.write("catalog-by-category.json", "{}");  // another program writes in between
    auto refused = rediru::write_catalog(path, *again, again->value);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 409);
    EXPECT_EQ(refused.error().text, "catalog changed on disk since it was read (another writer active) — retry");
    EXPECT_EQ(*fdn::read_file(path), "{}");

    auto third = rediru::read_catalog(path);
    ASSERT_TRUE(third);
    fs::remove(path);
    // A file that has gone counts as changed too, and the refused write must not bring it back.
    EXPECT_EQ(rediru::write_catalog(path, *third, third->value).error().status, 409);
    EXPECT_FALSE(fs::exists(path));

    // The first row needs the file to be absent, which the removal above provides; the later rows
    // write their own content, so the order matters.
    struct Case {
        const char* content;  // nullptr: no file
        std::string error;
    } failures[] = {
        {nullptr, "read catalog: No such file or directory (os error 2)"},
        {"\xef\xbb\xbf{}", "catalog JSON: expected value at line 1 column 1"},
        {"{\"a\":", "catalog JSON: EOF while parsing a value at line 1 column 5"},
    };
    for (const auto& f : failures) {
        if (f.content) tmp.write("catalog-by-category.json", f.content);
        auto read = rediru::read_catalog(path);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text, f.error);
    }
}

}  // namespace
