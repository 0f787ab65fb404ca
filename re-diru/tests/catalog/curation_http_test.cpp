// Archive, restore and the archived list through a running re-diru whose agent-apps root (the
// built-in one under the test's home) holds catalogs, app folders and archive entries written here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "support/bundles.hpp"
#include "support/service_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace rediru::testing;

// Starts with a slash because it is appended both to `root_` and to the literal relative path that
// `tmp_.write` takes. The folder name is also spelled out by hand in the tests, in the scan of
// `_archive` and in the "archive's own folder" case, so a change here has to be made there too.
const std::string kArchivePart = "/_archive/curated-out-20260710";

// Every path under `root` with the content of its files ("<dir>" for folders), but for the lock that
// catalog changes take (and the "_incoming" folder made for it).
std::map<std::string, std::string> tree(const std::string& root) {
    // A sorted map makes two snapshots comparable with `==` whatever order the directories are
    // read in. With the error code given, a root that cannot be opened yields the end iterator at
    // once, and so an empty map.
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        // Skips just the folder itself and its lock. Anything else below `_incoming` stays in the
        // snapshot, so an app folder put there by a test, such as `_incoming/app2`, is still
        // compared.
        if (path.ends_with("/_incoming") || path.ends_with("/_incoming/.catalog.lock")) continue;
        // `is_directory` follows links, so a link to a folder is recorded as "<dir>" too, while
        // the iterator by default does not descend into it. A snapshot therefore shows that a link
        // is there, but not where it leads. A file that cannot be read is kept as "?" instead of
        // ending the walk.
        found[path] = it->is_directory() ? "<dir>" : fdn::read_file(path).value_or("?");
    }
    return found;
}

// gtest builds a new fixture for each test, so each one has its own home folder and its own
// service process. The helpers write below the home by relative path through `tmp_`, and the
// checks read the same places by absolute path through `root_` and `archive_`.
class CurationHttp : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to name the same folder as the "home/Documents/LWAgentApps" literals in the helpers
        // below; otherwise the tests would write in one place and check another.
        root_ = tmp_.path().string() + "/home/Documents/LWAgentApps";
        archive_ = root_ + kArchivePart;
        // The service is up before a test writes its catalog or folders, so the tests rely on it
        // taking the state from disk when a request comes in. A failed assertion here is fatal in
        // `SetUp`, and gtest then skips the test body.
        svc_.emplace(ServiceProcess::start(tmp_));
        ASSERT_TRUE(svc_->wait_for_banner()) << svc_->stderr_text();
    }

    // Takes the categories as raw JSON array text and writes no "count", so a count seen later in
    // the catalog was put there by the service.
    void catalog(const std::string& categories) const {
        tmp_.write("home/Documents/LWAgentApps/catalog-by-category.json", R"({"categories":)" + categories + "}");
    }
    std::string catalog_text() const { return fdn::read_file(root_ + "/catalog-by-category.json").value_or(""); }
    // `relative` is "<category>/<app id>". The two bytes stand in for a bundle: archiving,
    // restoring and the run routes are exercised here with folders whose bundle could not be
    // unpacked.
    void app_folder(const std::string& relative) const { tmp_.write("home/Documents/LWAgentApps/" + relative + "/app.zuzod", "PK"); }
    // Lays out an archived app by hand: an empty app folder, and beside it, not inside it, the
    // entry file. The text is written as given, so tests can pass broken or incomplete entries.
    // The catalog is left alone.
    void archived(const std::string& category, const std::string& app_id, const std::string& entry_file) const {
        fs::create_directories(archive_ + "/" + category + "/" + app_id);
        tmp_.write("home/Documents/LWAgentApps" + kArchivePart + "/" + category + "/" + app_id + ".catalog-entry.json",
                   entry_file);
    }

    HttpReply curation(const std::string& action, const std::string& body) const {
        return svc_->post("/api/curation/zuzod/" + action, body, {{"Content-Type", "application/json"}});
    }

    // Declared before `svc_` on purpose to be kept so: members are destroyed in reverse order,
    // which ends the service object before the folder it works in is removed.
    fdn::test::TempDir tmp_;
    std::string root_;
    std::string archive_;
    std::optional<ServiceProcess> svc_;
};

// One long sequence in which each step starts from the state the one before left behind: install,
// archive, list, restore, archive again, then install and archive a second bundle under the same
// id.
TEST_F(CurationHttp, ArchiveListRestoreAndArchiveAgain) {
    catalog(R"([{"id":"3-general","title":"General","apps":[]}])");
    fs::create_directories(root_ + "/3-general");
    // The manifest title "My App" is what the archived list shows further down. The bundle bytes
    // also serve as a marker: comparing them with `first` or `second` tells which copy lies in
    // which folder.
    const std::string first = zip_bundle({{"bundle.manifest.json", R"({"title":"My App"})"}, {"workflow/main.json", "{}"}});
    auto installed = svc_->post("/api/zuzod/install?appId=my-app", first);
    ASSERT_EQ(installed.status, 200) << installed.body;
    // Taken after the install, so it holds the app's entry. It is the reference for both the
    // backup copy and the catalog after the restore.
    const std::string before = catalog_text();
    const json::Value entry = json::parse_value(before)->find("categories")->as_array()[0].find("apps")->as_array()[0];

    auto archived_reply = curation("archive", R"({"appIds":["my-app"]})");
    ASSERT_EQ(archived_reply.status, 200) << archived_reply.body;
    // Bodies are compared as whole strings, so the key order (alphabetical) and the absence of
    // extra fields are checked too. `from` is the live folder and `to` the archived one; the
    // restore reply below has them the other way round.
    EXPECT_EQ(archived_reply.body, R"({"archiveRoot":")" + archive_ + R"(","archived":[{"appId":"my-app","category":"3-general","from":")" +
                                       root_ + R"(/3-general/my-app","to":")" + archive_ +
                                       R"(/3-general/my-app"}],"catalogBak":")" + root_ +
                                       R"(/catalog-by-category.json.bak","ok":true})");
    EXPECT_FALSE(fs::exists(root_ + "/3-general/my-app"));
    EXPECT_EQ(*fdn::read_file(archive_ + "/3-general/my-app/app.zuzod"), first);
    // The entry file is indented JSON with just the category and the entry as it stood in the
    // catalog. An app with several listings gets "folders" and "listings" as well, as the test
    // with "twice" shows.
    EXPECT_EQ(*fdn::read_file(archive_ + "/3-general/my-app.catalog-entry.json"),
              json::to_indented(json::Value::object().set("category", "3-general").set("entry", entry)));
    // The backup has to match byte for byte, as it is the catalog from just before the archive
    // took the entry out.
    EXPECT_EQ(*fdn::read_file(root_ + "/catalog-by-category.json.bak"), before);
    auto after = json::parse_value(catalog_text());
    EXPECT_EQ(json::to_compact(*after->find("count")), "0");
    EXPECT_EQ(json::to_compact(*after->find("categories")), R"([{"apps":[],"id":"3-general","title":"General"}])");

    auto listed = svc_->get("/api/curation/zuzod/archived");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, R"({"archiveRoot":")" + archive_ +
                               R"(","count":1,"items":[{"appId":"my-app","category":"3-general","restorable":true,"title":"My App"}],"ok":true})");

    auto restored = curation("restore", R"({"appIds":["my-app"]})");
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.body, R"({"ok":true,"restored":[{"appId":"my-app","category":"3-general","from":")" + archive_ +
                                 R"(/3-general/my-app","to":")" + root_ + R"(/3-general/my-app"}]})");
    EXPECT_FALSE(fs::exists(archive_ + "/3-general/my-app.catalog-entry.json"));
    EXPECT_EQ(*fdn::read_file(root_ + "/3-general/my-app/app.zuzod"), first);
    // Compared as parsed values and not as text, so layout may differ, but the whole document
    // counts, including "count".
    EXPECT_EQ(*json::parse_value(catalog_text()), *json::parse_value(before));

    // Archived again right after the restore: the same place, nothing pushed aside.
    ASSERT_EQ(curation("archive", R"({"appIds":["my-app"]})").status, 200);
    EXPECT_FALSE(fs::exists(root_ + "/_archive/superseded"));
    EXPECT_EQ(fs::directory_iterator(root_ + "/_archive")->path().filename(), "curated-out-20260710");

    // Installed and archived once more: the older archived copy moves into the superseded folder.
    const std::string second = zip_bundle({{"bundle.manifest.json", R"({"title":"Two"})"}, {"workflow/main.json", "{}"}});
    // The id is free again in the live tree because its folder was archived, so this install
    // succeeds while the archive still holds the first bundle. The archive call after it then
    // meets an occupied destination.
    ASSERT_EQ(svc_->post("/api/zuzod/install?appId=my-app", second).status, 200);
    ASSERT_EQ(curation("archive", R"({"appIds":["my-app"]})").status, 200);
    std::vector<std::string> aside;
    // The name of the folder for displaced copies ends in digits that the test cannot know ahead,
    // so it collects what is not the fixed archive folder and checks the form: eight digits, a
    // dash, six digits.
    for (const auto& e : fs::directory_iterator(root_ + "/_archive"))
        if (e.path().filename() != "curated-out-20260710") aside.push_back(e.path().filename());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(std::regex_match(aside[0], std::regex("superseded-[0-9]{8}-[0-9]{6}"))) << aside[0];
    // The displaced copy keeps the category level, and its folder and entry file move together,
    // which leaves the usual place to the second bundle and its own entry.
    const std::string superseded = root_ + "/_archive/" + aside[0] + "/3-general";
    EXPECT_EQ(*fdn::read_file(superseded + "/my-app/app.zuzod"), first);
    EXPECT_TRUE(fs::is_regular_file(superseded + "/my-app.catalog-entry.json"));
    EXPECT_EQ(*fdn::read_file(archive_ + "/3-general/my-app/app.zuzod"), second);
    // The blank after the colon comes from the indented form of the entry file; compact JSON would
    // not match this search.
    EXPECT_NE(fdn::read_file(archive_ + "/3-general/my-app.catalog-entry.json")->find(R"("title": "Two")"),
              std::string::npos);
}

// All refusals run against one tree and one service. That works because a refusal leaves nothing
// behind, so no case can disturb the next, and a single comparison at the end covers the lot.
TEST_F(CurationHttp, RefusalsChangeNothingOnDisk) {
    // "dirless" is listed but gets no folder. "own-esc" and "nul-cat" carry a category of their
    // own that is unusable, although the one they are listed under is fine. "esc" sits under a
    // category id that leads out of the root.
    catalog(R"([{"id":"1-riva-zudavor","apps":[{"appId":"a"}]},)"
            R"({"id":"3-general","apps":[{"appId":"b"},{"appId":"dirless"},)"
            R"({"appId":"own-esc","category":"../outside-cat"},{"appId":"nul-cat","category":null}]},)"
            R"({"id":"../up","apps":[{"appId":"esc"}]}])");
    app_folder("1-riva-zudavor/a");
    app_folder("3-general/b");
    app_folder("3-general/own-esc");
    app_folder("3-general/nul-cat");
    // A live folder without a catalog entry. It blocks the restore of the archived "taken" by its
    // mere presence on disk.
    app_folder("3-general/taken");
    // From the root, "../up/esc" resolves to home/Documents/up/esc. The folder is made so that the
    // refusal of "esc" must come from the category name and not from a missing folder.
    fs::create_directories(tmp_.path().string() + "/home/Documents/up/esc");
    const std::string back = R"({"category":"3-general","entry":{"appId":"back"}})";
    archived("3-general", "back", back);
    archived("3-general", "back2", R"({"category":"3-general","entry":{"appId":"back2"}})");
    archived("3-general", "taken", back);
    archived("3-general", "nopayload", R"({"category":"3-general","entry":null})");
    archived("3-general", "broken", "{");
    archived("9-gone", "orphan", R"({"category":"9-gone","entry":{"appId":"orphan"}})");
    // A folder without an entry file beside it: a restore answers 404 for it, just as for an id
    // that is not there at all.
    fs::create_directories(archive_ + "/3-general/fileless");
    // An archived folder that is a relative link, which leads to its folder only from the archive.
    fs::create_directories(archive_ + "/held");
    // A relative link is resolved from the folder that holds it. In the archive, 3-general/linked
    // leads to `held` beside 3-general; moved to the live 3-general it would point to `held`
    // directly under the root, which does not exist.
    fs::create_directory_symlink("../held", archive_ + "/3-general/linked");
    tmp_.write("home/Documents/LWAgentApps" + kArchivePart + "/3-general/linked.catalog-entry.json",
               R"({"category":"3-general","entry":{"appId":"linked"}})");
    // The snapshot covers the whole home and not just the root, because "../up" and
    // "../outside-cat" would land beside the root.
    const auto before = tree(tmp_.path().string() + "/home");
    const std::string kebab = "不是 ASCII kebab-case（如 my-agent-app）";

    // `ids` is the raw JSON array for the request. `error` is the text as it stands inside the
    // JSON reply, which is why the quotes around "nope" are written with backslashes. Lists that
    // mix good and bad ids show that one bad id refuses the whole request, and
    // ["back","back2","back"] that a repeated id counts as already present even though the catalog
    // held none at the start.
    struct Case {
        std::string action;
        std::string ids;
        int status;
        std::string error;
    } cases[] = {
        {"archive", "[]", 400, "appIds is empty"},
        {"archive", R"(["nope","nope2"])", 400, R"(appIds not in catalog: [\"nope\", \"nope2\"])"},
        {"archive", R"(["nope","a","nope"])", 400, R"(appIds not in catalog: [\"nope\", \"nope\"])"},
        {"archive", R"(["A"])", 400, "appId 'A' " + kebab},
        {"archive", R"(["a","../x"])", 400, "appId '../x' " + kebab},
        {"archive", R"(["b",""])", 400, "appId '' " + kebab},
        {"archive", R"(["a","dirless"])", 400, "app dir missing: " + root_ + "/3-general/dirless"},
        {"archive", R"(["esc"])", 400, "category '../up' of appId 'esc' is not a single folder name"},
        // An entry's own category is read as the run routes read it, which find neither of these.
        {"archive", R"(["own-esc"])", 400, "category '../outside-cat' of appId 'own-esc' is not a single folder name"},
        {"archive", R"(["nul-cat"])", 400, "category of appId 'nul-cat' is not a text"},
        {"restore", "[]", 400, "appIds is empty"},
        {"restore", R"(["../../x"])", 400, "appId '../../x' " + kebab},
        {"restore", R"(["ghost"])", 404, "'ghost' not found in " + archive_},
        {"restore", R"(["fileless"])", 404, "'fileless' not found in " + archive_},
        {"restore", R"(["back","taken"])", 409, "restore dest already exists: " + root_ + "/3-general/taken"},
        {"restore", R"(["linked"])", 409,
         "archived dir " + archive_ + "/3-general/linked is a relative link that would not lead to its folder once restored"},
        {"restore", R"(["nopayload"])", 500, archive_ + "/3-general/nopayload.catalog-entry.json has no entry payload"},
        {"restore", R"(["broken"])", 500,
         "read " + archive_ + "/3-general/broken.catalog-entry.json: EOF while parsing an object at line 1 column 1"},
        {"restore", R"(["orphan"])", 409, "category '9-gone' not in catalog"},
        {"restore", R"(["back","back2","back"])", 409, "appId 'back' already present in catalog"},
    };
    for (const auto& c : cases) {
        auto r = curation(c.action, R"({"appIds":)" + c.ids + "}");
        EXPECT_EQ(r.status, c.status) << c.action << " " << c.ids;
        EXPECT_EQ(r.body, R"({"error":")" + c.error + R"(","ok":false})") << c.action << " " << c.ids;
    }
    // Both apps have a folder under 3-general, where they are listed, and still the run routes do
    // not find them: their own category decides, and it is unusable.
    for (const char* app_id : {"own-esc", "nul-cat"})
        EXPECT_EQ(svc_->get(std::string("/api/zuzod/") + app_id + "/runs").status, 404) << app_id;
    // Besides moved folders this would also reveal a new catalog backup, a changed entry file or a
    // folder created along the way.
    EXPECT_EQ(tree(tmp_.path().string() + "/home"), before);
}

// An app listed twice has one folder, archived once with its first entry while both listings leave the
// catalog; an entry whose own category differs from the one it is listed under is archived from its own
// category's folder, where the run routes find it, and restored there.
TEST_F(CurationHttp, ArchiveMovesEachAppFolderOnceFromWhereRunsFindIt) {
    catalog(R"([{"id":"1-riva-zudavor","apps":[]},)"
            R"({"id":"3-general","apps":[{"appId":"twice","title":"First"},{"appId":"twice","title":"Again"},)"
            R"({"appId":"moved","category":"1-riva-zudavor"}]}])");
    app_folder("3-general/twice");
    app_folder("1-riva-zudavor/moved");
    // The only folder of "moved" is under 1-riva-zudavor while its listing is under 3-general, so
    // a 200 here shows that the run routes go by the entry's own category.
    EXPECT_EQ(svc_->get("/api/zuzod/moved/runs").status, 200);

    auto r = curation("archive", R"({"appIds":["twice","moved"]})");
    ASSERT_EQ(r.status, 200) << r.body;
    // "twice" appears once although two entries leave the catalog, and "moved" is reported under
    // its own category. The items follow the order of the request.
    EXPECT_EQ(r.body, R"({"archiveRoot":")" + archive_ + R"(","archived":[{"appId":"twice","category":"3-general","from":")" +
                          root_ + R"(/3-general/twice","to":")" + archive_ + R"(/3-general/twice"},)" +
                          R"({"appId":"moved","category":"1-riva-zudavor","from":")" + root_ +
                          R"(/1-riva-zudavor/moved","to":")" + archive_ + R"(/1-riva-zudavor/moved"}],"catalogBak":")" +
                          root_ + R"(/catalog-by-category.json.bak","ok":true})");
    EXPECT_TRUE(fs::exists(archive_ + "/3-general/twice/app.zuzod"));
    EXPECT_TRUE(fs::exists(archive_ + "/1-riva-zudavor/moved/app.zuzod"));
    EXPECT_FALSE(fs::exists(root_ + "/3-general/twice"));
    EXPECT_FALSE(fs::exists(root_ + "/1-riva-zudavor/moved"));
    // Both listings are kept beside the one folder, so that a restore lists the app twice again.
    auto entry_file = json::parse_value(*fdn::read_file(archive_ + "/3-general/twice.catalog-entry.json"));
    // "entry" repeats the first listing, "listings" keeps both in catalog order, and "folders"
    // names the one folder that was moved.
    EXPECT_EQ(json::to_compact(*entry_file),
              R"({"category":"3-general","entry":{"appId":"twice","title":"First"},"folders":["3-general"],)"
              R"("listings":[{"category":"3-general","entry":{"appId":"twice","title":"First"}},)"
              R"({"category":"3-general","entry":{"appId":"twice","title":"Again"}}]})");
    // The emptied categories stay in the catalog, so a later restore still finds them.
    EXPECT_EQ(json::to_compact(*json::parse_value(catalog_text())),
              R"({"categories":[{"apps":[],"id":"1-riva-zudavor"},{"apps":[],"id":"3-general"}],"count":0})");

    // Restoring one of two apps archived together works on its own; "twice" stays in the archive.
    ASSERT_EQ(curation("restore", R"({"appIds":["moved"]})").status, 200);
    EXPECT_TRUE(fs::exists(root_ + "/1-riva-zudavor/moved/app.zuzod"));
    EXPECT_EQ(svc_->get("/api/zuzod/moved/runs").status, 200);
}

// Archive and restore undo each other: what an archive takes out, a restore puts back where it was, or
// the archive refuses before it moves anything. Each case is archived and restored; the catalog's
// categories, the live folders and what the run routes find are then as before.
TEST_F(CurationHttp, ArchiveAndRestoreAreARoundTrip) {
    // `folders` are created as real app folders, and `links` are laid over them afterwards.
    // `runs_status` is 404 for the two folders of the service's own: the app folder exists there,
    // but the run routes do not serve it.
    struct Case {
        const char* what;
        std::string categories;
        std::vector<std::string> folders;
        std::string app_id;
        int archive_status;
        std::string refusal;  // the archive's error when it refuses
        int runs_status = 200;  // what the run routes answer for the app, before and after
        std::vector<std::pair<std::string, std::string>> links = {};  // path under the root, and its target
    } cases[] = {
        {"an own category the catalog lacks", R"([{"id":"cat","apps":[{"appId":"app1","category":"elsewhere"}]}])",
         {"elsewhere/app1"}, "app1", 200, ""},
        {"listed under two categories, a folder in each",
         R"([{"id":"1-riva-zudavor","apps":[{"appId":"both","title":"One"}]},)"
         R"({"id":"3-general","apps":[{"appId":"both","title":"Three"},{"appId":"stays"}]}])",
         {"1-riva-zudavor/both", "3-general/both", "3-general/stays"}, "both", 200, ""},
        {"listed under two categories, one folder",
         R"([{"id":"1-riva-zudavor","apps":[{"appId":"one"}]},{"id":"3-general","apps":[{"appId":"one"}]}])",
         {"1-riva-zudavor/one"}, "one", 200, ""},
        {"listed twice in one category",
         R"([{"id":"3-general","apps":[{"appId":"twice","title":"First"},{"appId":"twice","title":"Again"}]}])",
         {"3-general/twice"}, "twice", 200, ""},
        {"listed under the second of two categories of one id",
         R"([{"id":"3-general","apps":[]},{"id":"3-general","apps":[{"appId":"dup"}]}])", {"3-general/dup"}, "dup",
         400, "appId 'dup' is listed under a category that a restore cannot find again"},
        {"the archive's own folder", R"([{"id":"3-general","apps":[{"appId":"curated-out-20260710","category":"_archive"}]}])",
         {"_archive/curated-out-20260710"}, "curated-out-20260710", 400,
         "category '_archive' of appId 'curated-out-20260710' is a folder of the service's own", 404},
        {"the uploads' own folder", R"([{"id":"3-general","apps":[{"appId":"app2","category":"_incoming"}]}])",
         {"_incoming/app2"}, "app2", 400, "category '_incoming' of appId 'app2' is a folder of the service's own", 404},
        // An app folder that is a link: one to an absolute path leads to its folder from the archive
        // too; a relative one would lead elsewhere there.
        {"a folder that is an absolute link", R"([{"id":"cat","apps":[{"appId":"app3"}]}])", {"real-app3"}, "app3", 200,
         "", 200, {{"cat/app3", root_ + "/real-app3"}}},
        {"a folder that is a relative link", R"([{"id":"cat","apps":[{"appId":"app1"}]}])", {"real-app1"}, "app1", 400,
         "app dir " + root_ + "/cat/app1 is a relative link that would not lead to its folder from the archive", 200,
         {{"cat/app1", "../real-app1"}}},
    };
    // The live tree: what is not the archive, the staging folder or the catalog and its copy.
    auto live = [&] {
        // These parts are left out because a successful round trip may change them: the archive
        // call leaves a catalog backup, and the catalog gains a "count" that `catalog` did not
        // write. The prefix test on the catalog name covers the ".bak" file as well. The
        // categories are compared separately.
        std::map<std::string, std::string> found;
        for (auto& [path, content] : tree(root_))
            if (!path.starts_with(root_ + "/_archive") && !path.starts_with(root_ + "/_incoming") &&
                !path.starts_with(root_ + "/catalog-by-category.json"))
                found[path] = content;
        return found;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the archive and the backup of the previous case too, while the same service
        // process goes on running.
        fs::remove_all(root_);
        catalog(c.categories);
        for (const auto& folder : c.folders) app_folder(folder);
        for (const auto& [path, target] : c.links) {
            // The link cases list no folder under "cat", so the category folder has to be made
            // before a link can be placed in it.
            fs::create_directories(fs::path(root_ + "/" + path).parent_path());
            fs::create_directory_symlink(target, root_ + "/" + path);
        }
        // Copied by value: the parsed document is a temporary that is gone at the end of this
        // statement, and a reference into it would dangle.
        const auto categories = *json::parse_value(catalog_text())->find("categories");
        const auto live_before = live();
        // The full snapshot serves the refusals, where the archive, the catalog and its backup
        // must be untouched as well; `live_before` serves the round trips.
        const auto all_before = tree(root_);
        const std::string runs = "/api/zuzod/" + c.app_id + "/runs";
        const int runs_before = svc_->get(runs).status;
        EXPECT_EQ(runs_before, c.runs_status);

        auto archived_reply = curation("archive", R"({"appIds":[")" + c.app_id + R"("]})");
        EXPECT_EQ(archived_reply.status, c.archive_status) << archived_reply.body;
        // Entered also when an archive that should succeed fails, or the other way round. The
        // mismatch is then reported and the restore steps, which need an archived app, are skipped
        // for this case.
        if (archived_reply.status != 200 || c.archive_status != 200) {
            EXPECT_EQ(archived_reply.body, R"({"error":")" + c.refusal + R"(","ok":false})");
            EXPECT_EQ(tree(root_), all_before);
            EXPECT_EQ(svc_->get(runs).status, runs_before);
            continue;
        }
        EXPECT_EQ(svc_->get(runs).status, 404);
        auto listed = json::parse_value(svc_->get("/api/curation/zuzod/archived").body);
        ASSERT_TRUE(listed);
        // How many items an app with two folders gives is left open here; there must be at least
        // one, and whatever is listed has to be restorable.
        EXPECT_FALSE(listed->find("items")->as_array().empty());
        for (const auto& item : listed->find("items")->as_array())
            EXPECT_EQ(json::to_compact(*item.find("restorable")), "true") << json::to_compact(item);

        auto restored = curation("restore", R"({"appIds":[")" + c.app_id + R"("]})");
        EXPECT_EQ(restored.status, 200) << restored.body;
        auto after = json::parse_value(catalog_text());
        // The position of an entry matters, not just its presence: "both" has to come back ahead
        // of "stays" in 3-general.
        EXPECT_EQ(*after->find("categories"), categories) << catalog_text();
        // The count is one of listings and not of distinct apps. For "both" it is 1 under
        // 1-riva-zudavor plus 2 under 3-general, so 3 for two apps.
        std::size_t entries = 0;
        for (const auto& category : categories.as_array()) entries += category.find("apps")->as_array().size();
        EXPECT_EQ(json::to_compact(*after->find("count")), std::to_string(entries));
        EXPECT_EQ(live(), live_before);
        EXPECT_EQ(svc_->get(runs).status, runs_before);
        // Nothing of it is left to restore, nor offered as restorable.
        EXPECT_EQ(curation("restore", R"({"appIds":[")" + c.app_id + R"("]})").status, 404);
        EXPECT_EQ(svc_->get("/api/curation/zuzod/archived").body,
                  R"({"archiveRoot":")" + archive_ + R"(","count":0,"items":[],"ok":true})");
    }
}

// An app archived from two folders comes back only whole: a copy whose partner folder is gone is not
// restorable and its restore is refused before anything moves.
TEST_F(CurationHttp, AnArchiveOfTwoFoldersIsRestoredWhole) {
    catalog(R"([{"id":"1-riva-zudavor","apps":[{"appId":"both"}]},{"id":"3-general","apps":[{"appId":"both"}]}])");
    app_folder("1-riva-zudavor/both");
    app_folder("3-general/both");
    ASSERT_EQ(curation("archive", R"({"appIds":["both"]})").status, 200);
    // Takes away one of the two archived folders behind the service's back. The entry kept for the
    // app still names both, which is how the loss can be noticed.
    fs::remove_all(archive_ + "/3-general/both");
    const auto before = tree(tmp_.path().string() + "/home");

    auto r = curation("restore", R"({"appIds":["both"]})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"archived copy of 'both' is incomplete: )" + archive_ +
                          R"(/3-general/both missing","ok":false})");
    // The remaining copy is still listed, but as not restorable, so the list and the refusal above
    // agree. The title is null because the entry has none.
    EXPECT_EQ(svc_->get("/api/curation/zuzod/archived").body,
              R"({"archiveRoot":")" + archive_ +
                  R"(","count":1,"items":[{"appId":"both","category":"1-riva-zudavor","restorable":false,"title":null}],"ok":true})");
    EXPECT_EQ(tree(tmp_.path().string() + "/home"), before);
}

TEST_F(CurationHttp, FailedMovesAreRolledBack) {
    catalog(R"([{"id":"1-riva-zudavor","apps":[{"appId":"a","title":"A"}]},{"id":"2-lw-codegen","apps":[]},)"
            R"({"id":"3-general","apps":[{"appId":"b"}]}])");
    app_folder("1-riva-zudavor/a");
    app_folder("3-general/b");
    // A plain file where the archive's category folder should go. "a" can be moved, and "b" then
    // fails with "Not a directory", so there is one finished move to undo.
    tmp_.write("home/Documents/LWAgentApps" + kArchivePart + "/3-general", "a file where a folder goes");
    const std::string before = catalog_text();

    auto r = curation("archive", R"({"appIds":["a","b"]})");
    EXPECT_EQ(r.status, 500);
    // The raw string needs its own delimiter here because the message ends in a closing
    // parenthesis followed by a quote, which would end a plain raw string too early.
    EXPECT_EQ(r.body, R"({"error":"move )" + root_ +
                          R"x(/3-general/b failed: Not a directory (os error 20) (already-moved dirs rolled back)","ok":false})x");
    EXPECT_TRUE(fs::exists(root_ + "/1-riva-zudavor/a/app.zuzod"));
    EXPECT_TRUE(fs::exists(root_ + "/3-general/b/app.zuzod"));
    EXPECT_FALSE(fs::exists(archive_ + "/1-riva-zudavor/a"));
    EXPECT_EQ(catalog_text(), before);
    // The entry file written for the moved-back app stays, and is no archived app.
    EXPECT_TRUE(fs::is_regular_file(archive_ + "/1-riva-zudavor/a.catalog-entry.json"));
    EXPECT_EQ(svc_->get("/api/curation/zuzod/archived").body,
              R"({"archiveRoot":")" + archive_ + R"(","count":0,"items":[],"ok":true})");

    // A restore whose second folder has no live category folder to go to moves the first back.
    fs::remove(archive_ + "/3-general");
    archived("3-general", "x", R"({"entry":{"appId":"x"}})");
    // 2-lw-codegen is a category in the catalog but has no folder under the root, so the request
    // gets as far as the move and fails there. "x" goes first and succeeds, since the live
    // 3-general exists thanks to "b".
    archived("2-lw-codegen", "y", R"({"entry":{"appId":"y"}})");
    auto restore = curation("restore", R"({"appIds":["x","y"]})");
    EXPECT_EQ(restore.status, 500);
    EXPECT_EQ(restore.body, R"({"error":"move )" + archive_ +
                                R"x(/2-lw-codegen/y failed: No such file or directory (os error 2) (already-moved dirs rolled back)","ok":false})x");
    EXPECT_TRUE(fs::is_directory(archive_ + "/3-general/x"));
    EXPECT_FALSE(fs::exists(root_ + "/3-general/x"));
    // The entry file is still in place beside the folder that was moved back, so the archived app
    // is whole again.
    EXPECT_TRUE(fs::exists(archive_ + "/3-general/x.catalog-entry.json"));
    EXPECT_EQ(catalog_text(), before);
}

// Entry files that are no plain files of a sane size (a FIFO without a writer, a link to the zero
// device, a file of 1 GiB) are unreadable at once: the list answers with no title, and a restore
// finds no entry or names the failure, leaving everything as it was.
TEST_F(CurationHttp, SpecialEntryFilesAreUnreadableWithoutAWait) {
    catalog(R"([{"id":"3-general","apps":[]}])");
    fs::create_directories(root_ + "/3-general");
    const std::string folder = archive_ + "/3-general/";
    for (const char* id : {"fifo", "huge", "zero"}) fs::create_directories(folder + id);
    // Opening a FIFO for reading normally blocks until a writer opens it, so a service that simply
    // opened this file would hang the request.
    ASSERT_EQ(::mkfifo((folder + "fifo.catalog-entry.json").c_str(), 0600), 0);
    tmp_.write("home/Documents/LWAgentApps" + kArchivePart + "/3-general/huge.catalog-entry.json",
               R"({"entry":{"appId":"huge","title":"Huge"}})");
    // Growing the file keeps its first bytes, so the title "Huge" is still there at the front. The
    // list must show null all the same, which tells that the size is checked before the content is
    // used.
    fs::resize_file(folder + "huge.catalog-entry.json", std::uintmax_t{1} << 30);
    // Reading the zero device does not come to an end, so a read up to the end of the file would
    // not return.
    fs::create_symlink("/dev/zero", folder + "zero.catalog-entry.json");
    const std::string before = catalog_text();

    auto listed = svc_->get("/api/curation/zuzod/archived");
    EXPECT_EQ(listed.status, 200);
    // "huge" is a regular file and is listed as restorable, though its restore answers 500 below.
    // The other two do not count as entry files, which matches their 404.
    EXPECT_EQ(listed.body, R"({"archiveRoot":")" + archive_ + R"(","count":3,"items":[)"
                           R"({"appId":"fifo","category":"3-general","restorable":false,"title":null},)"
                           R"({"appId":"huge","category":"3-general","restorable":true,"title":null},)"
                           R"({"appId":"zero","category":"3-general","restorable":false,"title":null}],"ok":true})");
    struct Case {
        std::string id;
        int status;
        std::string error;
    } cases[] = {
        {"fifo", 404, "'fifo' not found in " + archive_},
        {"zero", 404, "'zero' not found in " + archive_},
        {"huge", 500, "read " + folder + "huge.catalog-entry.json: File too large (os error 27)"},
    };
    for (const auto& c : cases) {
        auto r = curation("restore", R"({"appIds":[")" + c.id + R"("]})");
        EXPECT_EQ(r.status, c.status) << c.id;
        EXPECT_EQ(r.body, R"({"error":")" + c.error + R"(","ok":false})") << c.id;
    }
    EXPECT_EQ(catalog_text(), before);
    EXPECT_TRUE(fs::is_fifo(folder + "fifo.catalog-entry.json"));
}

TEST_F(CurationHttp, ArchivedListForms) {
    // Asked before an archive folder exists: the answer is an empty list and not an error. This
    // test writes no catalog either.
    EXPECT_EQ(svc_->get("/api/curation/zuzod/archived").body,
              R"({"archiveRoot":")" + archive_ + R"(","count":0,"items":[],"ok":true})");
    archived("3-general", "plain", R"({"category":"3-general","entry":{"appId":"plain","title":"Plain"}})");
    // A title that is not a text, here the number 7, is listed as null.
    archived("2-lw-codegen", "plain", R"({"entry":{"title":7}})");
    // Neither the capital letter in the id nor the unreadable entry keeps an item off the list;
    // the title is just null.
    archived("3-general", "Upper", "not json");
    fs::create_directories(archive_ + "/3-general/no-entry");
    // A folder named like an entry file is taken for an app folder of its own, and it does not
    // serve as the entry of "dir-entry". That gives two items, both not restorable.
    fs::create_directories(archive_ + "/3-general/dir-entry.catalog-entry.json");
    fs::create_directories(archive_ + "/3-general/dir-entry");
    // An entry file without its folder is no archived app and is not listed; the plain file at
    // category level after it is passed over as well.
    tmp_.write("home/Documents/LWAgentApps" + kArchivePart + "/3-general/lone.catalog-entry.json", "{}");
    tmp_.write("home/Documents/LWAgentApps" + kArchivePart + "/stray-file", "x");
    // A relative link that leads to its folder only from the archive: a restore refuses it.
    fs::create_directories(archive_ + "/held");
    fs::create_directory_symlink("../held", archive_ + "/3-general/linked");
    tmp_.write("home/Documents/LWAgentApps" + kArchivePart + "/3-general/linked.catalog-entry.json",
               R"({"category":"3-general","entry":{"appId":"linked"}})");

    auto r = svc_->get("/api/curation/zuzod/archived");
    EXPECT_EQ(r.status, 200);
    auto reply = json::parse_value(r.body);
    ASSERT_TRUE(reply) << r.body;
    // Upper, dir-entry, dir-entry.catalog-entry.json, linked, no-entry and the two "plain" copies
    // make 7. The empty `held` folder counts as a category without apps.
    EXPECT_EQ(json::to_compact(*reply->find("count")), "7");
    std::vector<std::string> items;
    for (const auto& item : reply->find("items")->as_array()) items.push_back(json::to_compact(item));
    // Sorted by appId bytes; the two "plain" items keep the listing order of their categories.
    ASSERT_EQ(items.size(), 7u);
    // In byte order capitals come before small letters, so "Upper" leads, and "dir-entry" comes
    // before the longer name that begins with it.
    EXPECT_EQ(items[0], R"({"appId":"Upper","category":"3-general","restorable":true,"title":null})");
    EXPECT_EQ(items[1], R"({"appId":"dir-entry","category":"3-general","restorable":false,"title":null})");
    EXPECT_EQ(items[2], R"({"appId":"dir-entry.catalog-entry.json","category":"3-general","restorable":false,"title":null})");
    EXPECT_EQ(items[3], R"({"appId":"linked","category":"3-general","restorable":false,"title":null})");
    EXPECT_EQ(items[4], R"({"appId":"no-entry","category":"3-general","restorable":false,"title":null})");
    // Only the copy a restore takes, the first in listing order, is restorable: once it is back, the
    // other could not be listed beside it.
    std::map<std::string, std::string> plain = {
        {"2-lw-codegen", R"({"appId":"plain","category":"2-lw-codegen","restorable":%s,"title":null})"},
        {"3-general", R"({"appId":"plain","category":"3-general","restorable":%s,"title":"Plain"})"}};
    std::vector<std::string> listed;
    // The order in which a directory is listed is not specified, so the expected order is not
    // fixed in the test but read from the same, unchanged folder. `held` and the stray file are
    // skipped. The first "plain" met gets true in place of its %s, the second false.
    for (const auto& e : fs::directory_iterator(archive_)) {
        if (!plain.count(e.path().filename())) continue;
        std::string item = plain[e.path().filename()];
        item.replace(item.find("%s"), 2, listed.empty() ? "true" : "false");
        listed.push_back(item);
    }
    EXPECT_EQ((std::vector<std::string>{items[5], items[6]}), listed);
}

}  // namespace
