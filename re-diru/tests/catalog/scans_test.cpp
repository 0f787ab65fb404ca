// The projects scan and the catalog scan over folders laid out here, and the app lookup of the run
// routes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "catalog/catalog_scan.hpp"
#include "catalog/projects_scan.hpp"
#include "foundation/json.hpp"
#include "service_core/environment.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using fdn::test::TempDir;

// Each test lays out a throwaway folder tree, runs a scan over it and compares parts of the
// resulting JSON as compact text. The projects tests work on a bare temporary folder; the
// CatalogScan fixture adds a root with a catalog file and app bundles, which also serves the
// lookup of a single app. The scans read the disk when called, so a test writes its files first.
// Single records are picked through by(), while order and odd entries are checked on the list
// itself.
const std::string kZip("PK\x03\x04zip", 7);

// A missing member prints as "<absent>", which is not JSON, so a failed comparison tells it apart
// from a member whose value is null.
std::string compact(const json::Value* v) { return v ? json::to_compact(*v) : "<absent>"; }

// The records of a document's list by the text of `key`.
std::map<std::string, json::Value> by(const json::Value& doc, const char* list, const char* key) {
    std::map<std::string, json::Value> out;
    // Entries without a text value under the key are skipped, such as the 7 and null of the
    // catalog test, so those need a check on the list itself. For a repeated key the last record
    // wins. The list must be present, since its pointer is used directly.
    for (const auto& item : doc.find(list)->as_array())
        if (const auto* k = item.find(key); k && k->is_string()) out[k->as_string()] = item;
    return out;
}

TEST(ProjectsScan, BucketsFindingsAndIdentity) {
    TempDir tmp;
    // One .vx file under Apps is enough to make a folder a project, so the names below differ in
    // nothing but the folder name.
    auto project = [&](const std::string& name) { return tmp.write("p/" + name + "/Apps/main.vx", "x"); };
    // smoketest and SmokeTest must be two folders, so the count of 14 needs a file system that
    // tells upper from lower case.
    for (const char* name : {"demo_clone", "MyClone", "batch_20260115", "run12345678", "run1234567", "smoketest",
                             "SmokeTest", "Beta", "alpha", "My Project!", "--A--"})
        project(name);
    project("Test\xe9\xa1\xb9\xe7\x9b\xae");
    tmp.write("p/Pages/Apps/\xe9\xa1\xb5.vx", "x");
    // This file shares its non-ASCII name with the .vx above but is missing from the expected
    // problems: its extension keeps it out of the check. The ASCII readme.vx gives no problem
    // either.
    tmp.write("p/Pages/Apps/\xe9\xa1\xb5.json", "x");
    tmp.write("p/Pages/Apps/readme.vx", "x");
    tmp.write("p/Pages/Sections/\xe8\x8a\x82.sc", "x");
    tmp.write("p/Pages/Theme/\xe4\xb8\xbb\xe9\xa2\x98.dov", "x");
    tmp.write("p/Pages/Theme/b\xc3\xa9.dov", "x");
    // The gid is trimmed on both sides, the wide space U+3000 included, which leaves "gid-42".
    // This folder has no Apps, so the gid alone makes it a project and hasSources is false.
    tmp.write("p/Configured/Config/ProjectConfig", " \u3000gid-42\n");
    tmp.write("p/Configured/artifacts/forgebase/manifest.json", "{}");
    // Not projects: no "vx" source and no gid, hidden or staging names, plain files.
    tmp.write("p/Upper/Apps/main.VX", "x");
    // A name that is just a dot and letters has no extension, so it is no "vx" source.
    tmp.write("p/Dotted/Apps/.vx", "x");
    tmp.write("p/Blank/Apps/x.txt", "x");
    // Text of nothing but white space trims to an empty gid, and the .txt beside it is no source,
    // so neither way of being a project applies.
    tmp.write("p/Blank/Config/ProjectConfig", "  \n\t");
    tmp.write("p/.git/Apps/main.vx", "x");
    tmp.write("p/_drafts/Apps/main.vx", "x");
    tmp.write("p/file.vx", "x");

    // An empty environment will do because the root is passed in; HOME matters for the empty path,
    // tested further down.
    const auto env = std::make_shared<rediru::MapEnvironment>();
    const json::Value doc = rediru::scan_lw_projects(*env, (tmp / "p").string());
    // The buckets add up to the count, as each project falls into one: 1 + 2 + 2 + 7 + 2 = 14.
    // Configured, known by its gid alone, is among the seven real ones.
    EXPECT_EQ(compact(doc.find("buckets")), R"({"clone":1,"generated-batch":2,"noncompliant":2,"real":7,"test":2})");
    EXPECT_EQ(compact(doc.find("count")), "14");
    EXPECT_EQ(compact(doc.find("source")), "\"" + (tmp / "p").string() + "\"");
    std::vector<std::string> order;
    for (const auto& p : doc.find("projects")->as_array()) order.push_back(p.find("id")->as_string());
    // The order is by bytes, not by language: "-" comes before capitals and capitals before small
    // letters. "My Project!" precedes "MyClone" because a space sorts before C, and run1234567
    // precedes the longer name it begins.
    EXPECT_EQ(order, (std::vector<std::string>{"--A--", "Beta", "Configured", "My Project!", "MyClone", "Pages", "SmokeTest",
                                               "Test\xe9\xa1\xb9\xe7\x9b\xae", "alpha", "batch_20260115", "demo_clone",
                                               "run1234567", "run12345678", "smoketest"}));

    // The key is the id and not the urn, because smoketest and SmokeTest share the urn
    // lw:lw-app:smoketest.
    auto projects = by(doc, "projects", "id");
    // The rows fix both the words and the precedence. demo_clone holds a test word and a clone
    // word, and test wins; a non-ASCII name beside the word Test is noncompliant first. smoketest
    // is a single word, so it stays real while SmokeTest splits into two. run with eight digits is
    // a generated batch, with seven it is real.
    struct Case {
        const char* id;
        const char* bucket;
        const char* urn;
    } cases[] = {
        {"demo_clone", "test", "lw:lw-app:demo-clone"},
        {"MyClone", "clone", "lw:lw-app:myclone"},
        {"batch_20260115", "generated-batch", "lw:lw-app:batch-20260115"},
        {"run12345678", "generated-batch", "lw:lw-app:run12345678"},
        {"run1234567", "real", "lw:lw-app:run1234567"},
        {"smoketest", "real", "lw:lw-app:smoketest"},
        {"SmokeTest", "test", "lw:lw-app:smoketest"},
        {"My Project!", "real", "lw:lw-app:my-project"},
        {"--A--", "real", "lw:lw-app:a"},
        {"Test\xe9\xa1\xb9\xe7\x9b\xae", "noncompliant", "lw:lw-app:test"},
    };
    for (const auto& c : cases) {
        const auto& p = projects.at(c.id);
        EXPECT_EQ(p.find("bucket")->as_string(), c.bucket) << c.id;
        EXPECT_EQ(p.find("urn")->as_string(), c.urn) << c.id;
    }
    // The whole record is compared, so a new member breaks this text. Problems go folder by
    // folder, and by bytes within Theme, where "b" precedes the Chinese name. A project without a
    // gid has an empty string there, not null.
    EXPECT_EQ(compact(&projects.at("Pages")),
              "{\"bucket\":\"noncompliant\",\"compliance\":{\"ok\":false,\"problems\":["
              "\"Apps/\xe9\xa1\xb5.vx 文件名含非 ASCII（LW 规范：文件名必须英文）\","
              "\"Sections/\xe8\x8a\x82.sc 文件名含非 ASCII（LW 规范：文件名必须英文）\","
              "\"Theme/b\xc3\xa9.dov 文件名含非 ASCII（LW 规范：文件名必须英文）\","
              "\"Theme/\xe4\xb8\xbb\xe9\xa2\x98.dov 文件名含非 ASCII（LW 规范：文件名必须英文）\"]},"
              "\"dir\":\"" + (tmp / "p/Pages").string() + "\",\"gid\":\"\",\"hasForgebaseArtifacts\":false,"
              "\"hasSources\":true,\"id\":\"Pages\",\"urn\":\"lw:lw-app:pages\"}");
    EXPECT_EQ(compact(projects.at("Test\xe9\xa1\xb9\xe7\x9b\xae").find("compliance")),
              R"({"ok":false,"problems":["项目目录名含非 ASCII 字符（LW 规范：English-only）"]})");
    EXPECT_EQ(compact(projects.at("Configured").find("gid")), R"("gid-42")");
    EXPECT_EQ(compact(projects.at("Configured").find("hasSources")), "false");
    EXPECT_EQ(compact(projects.at("Configured").find("hasForgebaseArtifacts")), "true");
    EXPECT_EQ(compact(projects.at("Beta").find("compliance")), R"({"ok":true,"problems":[]})");
}

TEST(ProjectsScan, RootsThatCannotBeListedAndTheDefaultRoot) {
    TempDir tmp;
    const auto home = std::make_shared<rediru::MapEnvironment>(
        std::map<std::string, std::string, std::less<>>{{"HOME", tmp.path()}});
    // A given root that is missing is reported as an error and does not fall back to the default
    // under HOME. The raw string needs the delimiter x because the message holds a parenthesis
    // followed by a quote, which would end a plain one.
    EXPECT_EQ(json::to_compact(rediru::scan_lw_projects(*home, (tmp / "missing").string())),
              R"x({"available":false,"error":"No such file or directory (os error 2)","source":")x" +
                  (tmp / "missing").string() + "\"}");
    fs::create_directories(tmp / "Documents/LWProjects");
    // An empty path selects Documents/LWProjects under HOME, which has to exist by now. An empty
    // folder is a good result: all five buckets are present with 0.
    EXPECT_EQ(json::to_compact(rediru::scan_lw_projects(*home, "")),
              R"({"available":true,"buckets":{"clone":0,"generated-batch":0,"noncompliant":0,"real":0,"test":0},)"
              R"("count":0,"projects":[],"source":")" + tmp.path().string() + "/Documents/LWProjects\"}");
}

// GoogleTest builds a new fixture object for each test, so no test sees another's folder. The root
// is a subfolder of it, which leaves room for files outside the root, such as the projects under p
// and the bundle at ../up.
class CatalogScan : public ::testing::Test {
protected:
    // The path is set but no folder is made; the first write does that. The lookup test relies on
    // this to start with no catalog at all.
    void SetUp() override { root_ = tmp_.path().string() + "/apps"; }
    void catalog(const std::string& text) { tmp_.write("apps/catalog-by-category.json", text); }
    // The folder is given relative to the root, as category and app id. The content is a zip
    // signature and three letters, not a full archive, so a passing scan cannot depend on
    // unpacking it.
    void bundle(const std::string& dir) { tmp_.write("apps/" + dir + "/app.zuzod", kZip); }
    TempDir tmp_;
    std::string root_;
};

TEST_F(CatalogScan, RecordsTiersAndRecommendations) {
    // The text entry and the category without apps add nothing. In the rest, verified counts when
    // it is true or non-blank text, so even "no" passes, while the number 1 and blank text do not.
    // The status "migration-failed" breaks an app but "FAILED" in capitals does not. Test words
    // are looked for in id and title: "nightly smoke run" has one, "latest" does not.
    catalog(R"({"schema":{"v":1},"categories":[
      "text", {"id":"empty"},
      {"id":"3-general","title":"General","apps":[
        {"appId":"good","verified":"yes","title":"Good"},
        {"appId":"cur","verified":true,"preserved":true},
        {"appId":"promo","verified":false,"promoted":true},
        {"appId":"yesish","verified":"no","promoted":"yes"},
        {"appId":"one","verified":1},
        {"appId":"blank","verified":"  "},
        {"appId":"failed","verified":true,"migrationStatus":"migration-failed"},
        {"appId":"shout","verified":true,"migrationStatus":"FAILED"},
        {"appId":"demo-flow","verified":true},
        {"appId":"night","verified":true,"title":"nightly smoke run"},
        {"appId":"latest-build","verified":true,"title":""},
        {"appId":"gone","verified":true},
        {"appId":"moved","verified":true,"category":"1-riva-zudavor","categoryTitle":"old","tier":"x","runCount":9,"deployment":"ext","compliance":1},
        {"appId":"nullcat","verified":true,"category":null},
        7, null
      ]}]})");
    // gone is left out on purpose, to be the verified app without a bundle. The bundle of moved
    // lies in the category its own record names, not in the one that lists it.
    for (const char* dir : {"3-general/good", "3-general/cur", "3-general/promo", "3-general/yesish", "3-general/one",
                            "3-general/blank", "3-general/failed", "3-general/shout", "3-general/demo-flow",
                            "3-general/night", "3-general/latest-build", "1-riva-zudavor/moved", "3-general/nullcat"})
        bundle(dir);
    for (const char* run : {"run_1", "run_2", "run_3"}) fs::create_directories(root_ + "/3-general/good/Runs/" + run);
    tmp_.write("apps/3-general/good/Runs/notes.txt", "x");
    tmp_.write("apps/3-general/good/Runs/more.log", "x");
    // A link to a run folder is not counted as a run, nor are the two files above, so runCount
    // stays 3.
    fs::create_directory_symlink(root_ + "/3-general/good/Runs/run_1", root_ + "/3-general/good/Runs/linked");
    fs::create_directories(root_ + "/1-riva-zudavor/moved/Runs/r1");

    const json::Value doc = rediru::scan_catalog(root_);
    EXPECT_EQ(compact(doc.find("available")), "true");
    EXPECT_EQ(compact(doc.find("schema")), R"({"v":1})");
    // Every entry counts, the 7 and the null included: 14 records and 2 others make 16.
    EXPECT_EQ(compact(doc.find("count")), "16");
    // The two entries that are not objects land in standard: six records and these two make 8.
    EXPECT_EQ(compact(doc.find("tiers")), R"({"broken":5,"curated":1,"standard":8,"test":2})");
    // The list is the five broken and the two test apps, in the order of the catalog and not
    // grouped by tier.
    EXPECT_EQ(compact(doc.find("recommendedArchive")),
              R"({"appIds":["promo","one","blank","failed","demo-flow","night","gone"],"count":7})");

    auto apps = by(doc, "apps", "appId");
    struct Case {
        const char* app_id;
        const char* tier;
    } tiers[] = {{"good", "standard"}, {"cur", "curated"},    {"promo", "broken"},   {"yesish", "standard"},
                 {"one", "broken"},    {"blank", "broken"},   {"failed", "broken"},  {"shout", "standard"},
                 {"demo-flow", "test"}, {"night", "test"},    {"latest-build", "standard"}, {"gone", "broken"}};
    for (const auto& c : tiers) EXPECT_EQ(apps.at(c.app_id).find("tier")->as_string(), c.tier) << c.app_id;
    EXPECT_EQ(compact(&apps.at("good")),
              R"({"appId":"good","category":"3-general","categoryTitle":"General","compliance":{"ok":true,"problems":[]},)"
              R"("deployment":"internal","runCount":3,"tier":"standard","title":"Good","verified":"yes"})");
    // Apart from category, which the record may choose itself, the derived members replace what
    // was written: "old", "x", 9, "ext" and 1 are all gone. The one run folder under
    // 1-riva-zudavor gives runCount 1.
    EXPECT_EQ(compact(&apps.at("moved")),
              R"({"appId":"moved","category":"1-riva-zudavor","categoryTitle":"General","compliance":{"ok":true,"problems":[]},)"
              R"("deployment":"internal","runCount":1,"tier":"standard","verified":true})");
    // A missing bundle is enough to make an app broken, although it is verified.
    EXPECT_EQ(compact(apps.at("gone").find("compliance")),
              R"({"ok":false,"problems":["缺 app.zuzod bundle（约定：<category>/<app-id>/app.zuzod）"]})");
    // A written null is kept; the id of the enclosing category is filled in where the member is
    // absent, as for good.
    EXPECT_EQ(compact(apps.at("nullcat").find("category")), "null");
    const auto& list = doc.find("apps")->as_array();
    // Entries that are not objects stay in place unchanged, at positions 14 and 15 after the
    // records.
    EXPECT_EQ(compact(&list[14]), "7");
    EXPECT_EQ(compact(&list[15]), "null");
}

// Folders whose entries take many reads to list, with names of every length so that reads end at
// every fill: each scan counts all of them.
TEST_F(CatalogScan, FoldersLongerThanOneReadAreListedWhole) {
    catalog(R"({"categories":[{"id":"3-general","apps":[{"appId":"busy","verified":true}]}]})");
    bundle("3-general/busy");
    constexpr int kEntries = 600;
    // The number keeps names unique. As 7 and 240 share no factor, i * 7 % 240 takes each value
    // from 0 to 239 within 240 steps, so 600 entries cover every padding. The longest name, with
    // its ending, is 3 + 1 + 239 + 5 = 248 bytes, under the usual limit of 255.
    auto name = [](int i) { return std::to_string(i) + "_" + std::string(static_cast<std::size_t>(i * 7 % 240), 'r'); };
    for (int i = 0; i < kEntries; ++i) {
        fs::create_directories(root_ + "/3-general/busy/Runs/" + name(i));
        tmp_.write("p/Wide/Sections/" + name(i) + "\xc3\xa9.sc", "x");
    }
    // A plain file among the runs would show up as 601 if files were counted.
    tmp_.write("apps/3-general/busy/Runs/notes.txt", "x");
    // This source makes Wide a project. Its ASCII name adds no problem, so the number of problems
    // equals that of the files under Sections.
    tmp_.write("p/Wide/Apps/main.vx", "x");

    const json::Value catalog_doc = rediru::scan_catalog(root_);
    EXPECT_EQ(compact(catalog_doc.find("apps")->as_array().at(0).find("runCount")), std::to_string(kEntries));
    const auto env = std::make_shared<rediru::MapEnvironment>();
    const json::Value projects = rediru::scan_lw_projects(*env, tmp_.path().string() + "/p");
    const json::Value& wide = projects.find("projects")->as_array().at(0);
    EXPECT_EQ(wide.find("compliance")->find("problems")->as_array().size(), static_cast<std::size_t>(kEntries));
}

TEST_F(CatalogScan, RogueEntriesOfTheRoot) {
    // A JSON document without categories is still a readable catalog: it has no apps and a null
    // schema, and the root is examined all the same.
    catalog("[]");
    for (const char* folder : {"1-riva-zudavor", "3-general", ".git", "_incoming", "_archive", "README.md", "b", "A"})
        fs::create_directories(root_ + "/" + folder);
    for (const char* file : {"catalog-by-category.json.bak", "readme.md", "3-general-copy", "a"})
        tmp_.write("apps/" + std::string(file), "x");
    // The name is excused for a folder only, so as a plain file it is listed.
    tmp_.write("apps/2-lw-codegen", "a file where a category folder belongs");
    // A link is what it leads to: a folder's link is a folder, a dangling one a file.
    fs::create_directory_symlink(root_ + "/b", root_ + "/linked-dir");
    fs::create_symlink(root_ + "/nowhere", root_ + "/dangling");
    const json::Value doc = rediru::scan_catalog(root_);
    EXPECT_EQ(compact(doc.find("count")), "0");
    EXPECT_EQ(compact(doc.find("schema")), "null");
    EXPECT_EQ(compact(doc.find("tiers")), R"({"broken":0,"curated":0,"standard":0,"test":0})");
    // Both endings begin with the quote that closes the name, so each entry below leaves its name
    // open.
    const std::string dir = R"(","problem":"约定外目录（约定：仅三个类目目录）"})";
    const std::string file = R"(","problem":"散落 flat 文件（约定：一个 app 一个文件夹，禁 flat）"})";
    // Folders and files are sorted together by bytes: digits, then capitals, then small letters.
    // The category folders, the names starting with a dot or underscore, the catalog and its .bak
    // copy are not listed.
    EXPECT_EQ(compact(doc.find("rogue")),
              R"([{"kind":"file","name":"2-lw-codegen)" + file + R"(,{"kind":"file","name":"3-general-copy)" + file +
                  R"(,{"kind":"dir","name":"A)" + dir + R"(,{"kind":"dir","name":"README.md)" + dir +
                  R"(,{"kind":"file","name":"a)" + file + R"(,{"kind":"dir","name":"b)" + dir +
                  R"(,{"kind":"file","name":"dangling)" + file + R"(,{"kind":"dir","name":"linked-dir)" + dir +
                  R"(,{"kind":"file","name":"readme.md)" + file + "]");
}

TEST_F(CatalogScan, CatalogsThatCannotBeReadAndTheAppLookup) {
    const std::string source = root_ + "/catalog-by-category.json";
    EXPECT_EQ(json::to_compact(rediru::scan_catalog(root_)),
              R"x({"available":false,"error":"No such file or directory (os error 2)","source":")x" + source + "\"}");
    // The lookup reports an unreadable catalog as not found, without the error text that the scan
    // gives.
    EXPECT_FALSE(rediru::resolve_zuzod_app(root_, "a"));
    catalog("{\"categories\":");
    // The text is 14 characters long and ends where a value must begin, hence column 14.
    EXPECT_EQ(compact(rediru::scan_catalog(root_).find("error")),
              R"("catalog JSON: EOF while parsing a value at line 1 column 14")");

    // The first record with the id decides. twice has two bundles and is found in the first
    // category; nocat has a category that is no text in its first record, and the search does not
    // go on to the second, whose bundle exists.
    catalog(R"({"categories":[
      {"id":"1-riva-zudavor","apps":[{"appId":"nocat","category":5},{"appId":"twice"},{"appId":"nofile"}]},
      {"id":"3-general","apps":[{"appId":"twice"},{"appId":"nocat"},{"appId":"moved","category":"2-lw-codegen"},
        {"appId":"../2-lw-codegen/moved"},{"appId":"up","category":".."},{"appId":"here","category":"."}]}]})");
    // Bundles are placed where the misleading names lead: "../up" is beside the root and "here"
    // directly in it. Their refusal therefore comes from the names and not from a missing file.
    for (const char* dir : {"1-riva-zudavor/twice", "3-general/twice", "3-general/nocat", "2-lw-codegen/moved", "../up",
                            "here"})
        bundle(dir);
    struct Case {
        const char* app_id;
        const char* category;  // nullptr: not found
    } cases[] = {{"twice", "1-riva-zudavor"}, {"moved", "2-lw-codegen"}, {"nocat", nullptr},
                 {"nofile", nullptr},         {"unknown", nullptr},
                 // Names that lead out of their category's folder, with a bundle where they lead.
                 {"../2-lw-codegen/moved", nullptr}, {"up", nullptr}, {"here", nullptr}};
    for (const auto& c : cases) {
        auto found = rediru::resolve_zuzod_app(root_, c.app_id);
        if (!c.category) {
            EXPECT_FALSE(found) << c.app_id;
            continue;
        }
        ASSERT_TRUE(found) << c.app_id;
        EXPECT_EQ(found->category, c.category);
        EXPECT_EQ(found->bundle, fs::path(root_) / c.category / c.app_id / "app.zuzod");
    }
}

}  // namespace
