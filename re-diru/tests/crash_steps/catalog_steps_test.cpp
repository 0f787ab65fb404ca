// Install, archive and restore of the app catalog, the service killed at each of their steps: after a
// restart every app is wholly where it was or wholly where the change puts it, and an undone change
// goes through when asked again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crash_steps.hpp"
#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "support/bundles.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace rediru::testing;

// Relative to the test's temporary directory; the "dir" values in the catalog are in turn relative
// to this folder.
const std::string kApps = "home/Documents/LWAgentApps";
// The restore test seeds this exact folder and the archive test looks for its result here, so an
// archive request that puts the apps in any other folder counts as not archived.
const std::string kArchived = kApps + "/_archive/curated-out-20260710";
// The same two ids are spelled out in the request body of curation() and in Curation::in_place();
// change them together.
const std::vector<std::string> kMoved = {"app-one", "app-two"};

// One category holding the given apps in order. Each "dir" matches the folder the tests write the
// bundle to, so catalog and disk agree before the change starts.
std::string catalog_with(const std::vector<std::string>& ids) {
    json::Array apps;
    for (const auto& id : ids)
        apps.push_back(json::Value::object()
                           .set("appId", id)
                           .set("category", "3-general")
                           .set("dir", "3-general/" + id)
                           .set("title", id));
    // The count comes from `ids`, since `apps` is moved away in the same expression: two ids give
    // "count" 2.
    return json::to_compact(json::Value::object()
                                .set("categories", json::Array{json::Value::object()
                                                                   .set("id", "3-general")
                                                                   .set("title", "General")
                                                                   .set("apps", json::Value(std::move(apps)))})
                                .set("count", static_cast<std::uint64_t>(ids.size())));
}

// Reads the catalog from disk rather than asking the service, so it shows what was really written.
// A missing file becomes empty text, which is no JSON and fails the expectation.
std::vector<std::string> listed(const fdn::test::TempDir& tmp) {
    std::vector<std::string> ids;
    auto catalog = json::parse_value(fdn::read_file((tmp / kApps / "catalog-by-category.json").string()).value_or(""));
    EXPECT_TRUE(catalog) << "the catalog does not read";
    // EXPECT_TRUE does not stop the test, so this return keeps the loop below from dereferencing a
    // catalog that did not parse.
    if (!catalog) return ids;
    for (const auto& category : catalog->find("categories")->as_array())
        for (const auto& app : category.find("apps")->as_array()) ids.push_back(app.find("appId")->as_string());
    return ids;
}

// Reads the file anew on each call, so the answer after a repeated request is never a stale one.
bool listed_app(const fdn::test::TempDir& tmp, const std::string& id) {
    const auto ids = listed(tmp);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Nothing of an unfinished change is left where the next one would trip over it.
void expect_no_change_record(const fdn::test::TempDir& tmp) {
    // Checked once the restarted service has printed its banner, so recovery has to have removed
    // the record by then, whether it finished the change or undid it.
    EXPECT_FALSE(fs::exists(tmp / kApps / "_incoming/.catalog-change.json"));
}

// Both apps go in a single request, which is what lets the tests demand that they move together or
// not at all.
HttpReply curation(ServiceProcess& svc, const std::string& action) {
    return svc.post("/api/curation/zuzod/" + action, R"({"appIds":["app-one","app-two"]})", kJsonContent);
}

const std::string& bundle() {
    // Built once and kept, so the bytes uploaded and the bytes later compared with the installed
    // file are the same string.
    static const std::string zip =
        zip_bundle({{"bundle.manifest.json", R"({"title":"Fresh"})"}, {"workflow/main.json", "{}"}});
    return zip;
}

// "_incoming" holds no staged upload and no copy being written: only copies of replaced bundles, each
// whole (`whole` one of the bytes it may hold).
void expect_only_whole_copies(const fdn::test::TempDir& tmp, const std::vector<std::string>& whole) {
    const fs::path incoming = tmp / kApps / "_incoming";
    // No folder means nothing was staged or copied, which satisfies the check.
    if (!fs::exists(incoming)) return;
    for (const auto& entry : fs::directory_iterator(incoming)) {
        const std::string name = entry.path().filename().string();
        // The lock file may stay behind; it holds no part of a bundle.
        if (name == ".catalog.lock") continue;
        EXPECT_TRUE(name.starts_with("fresh-app-replaced-") && name.ends_with(".zuzod")) << name;
        const std::string bytes = fdn::read_file(entry.path().string()).value_or("");
        // A copy cut short by the kill would match none of the allowed contents, so comparing
        // whole byte strings also catches truncation.
        EXPECT_NE(std::find(whole.begin(), whole.end(), bytes), whole.end()) << name << " holds " << bytes.size()
                                                                             << " bytes";
    }
}

HttpReply install(ServiceProcess& svc, bool overwrite) {
    return svc.post(std::string("/api/zuzod/install?appId=fresh-app") + (overwrite ? "&overwrite=true" : ""), bundle(),
                    {{"Content-Type", "application/octet-stream"}});
}

// A first install, and one over an installed bundle of the same app. Nothing the killed install
// staged or was copying stays in "_incoming" after the restart; a copy of the replaced bundle there
// is whole.
TEST(CatalogCrashSteps, InstallIsWholeOrAbsentAndGoesThroughAgain) {
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "over an installed bundle" : "first install");
        crash_at_every_step({
            .prepare =
                [overwrite](const fdn::test::TempDir& tmp) {
                    // "kept-app" is the bystander that no install may disturb. "fresh-app" is
                    // listed here exactly when its old bundle is also written below, so both runs
                    // start from a consistent catalog.
                    tmp.write(kApps + "/catalog-by-category.json",
                              catalog_with(overwrite ? std::vector<std::string>{"fresh-app", "kept-app"}
                                                     : std::vector<std::string>{"kept-app"}));
                    tmp.write(kApps + "/3-general/kept-app/app.zuzod", "PK kept");
                    if (overwrite) tmp.write(kApps + "/3-general/fresh-app/app.zuzod", "PK old");
                },
            .request = [overwrite](const fdn::test::TempDir&, ServiceProcess& svc) { return install(svc, overwrite); },
            .check_after_kill =
                [overwrite](const fdn::test::TempDir& tmp, ServiceProcess& svc, const CrashStep&) {
                    // The bytes are read before any second install, so they show what the kill and
                    // the restart left. A missing file reads as empty and matches neither the new
                    // bundle nor "PK old".
                    const fs::path placed = tmp / kApps / "3-general/fresh-app";
                    const std::string bytes = fdn::read_file((placed / "app.zuzod").string()).value_or("");
                    EXPECT_TRUE(listed_app(tmp, "kept-app"));
                    EXPECT_EQ(fdn::read_file((tmp / kApps / "3-general/kept-app/app.zuzod").string()).value_or(""),
                              "PK kept");
                    expect_no_change_record(tmp);
                    expect_only_whole_copies(tmp, {"PK old"});
                    if (listed_app(tmp, "fresh-app")) {
                        // The killed install took effect even though the client got no answer, so
                        // there is nothing to ask for again.
                        if (bytes == bundle()) return;  // the new bundle whole
                        // Listed with other bytes is acceptable only if an older bundle was there
                        // to begin with, and then it must be that one untouched.
                        EXPECT_TRUE(overwrite);
                        EXPECT_EQ(bytes, "PK old");
                    } else {
                        EXPECT_FALSE(fs::exists(placed)) << "a bundle the catalog does not list";
                    }
                    // Sent with the same overwrite flag as the killed request: leftovers that made
                    // a first install look like a conflict would show up as a status other than
                    // 200.
                    const HttpReply again = install(svc, overwrite);
                    ASSERT_EQ(again.status, 200) << again.body;
                    EXPECT_TRUE(listed_app(tmp, "fresh-app"));
                    EXPECT_EQ(fdn::read_file((placed / "app.zuzod").string()).value_or(""), bundle());
                    // The set is wider than before the repeat: a copy may now also hold the new
                    // bundle, but still only as a whole.
                    expect_only_whole_copies(tmp, {"PK old", bundle()});
                },
        });
    }
}

// Two apps archived by one request, then restored by one: the catalog and the folders agree after
// every kill, for both apps together.
struct Curation {
    // True starts from in_place() and archives; false starts from archived() and restores.
    bool archive;

    // Each bundle carries its own id as content, so all_in_place() can notice an app that ended up
    // with another one's bytes.
    static void in_place(const fdn::test::TempDir& tmp) {
        tmp.write(kApps + "/catalog-by-category.json", catalog_with({"app-one", "app-two", "kept-app"}));
        for (const auto& id : {"app-one", "app-two", "kept-app"})
            tmp.write(kApps + "/3-general/" + id + "/app.zuzod", std::string("PK ") + id);
    }
    static void archived(const fdn::test::TempDir& tmp) {
        tmp.write(kApps + "/catalog-by-category.json", catalog_with({"kept-app"}));
        tmp.write(kApps + "/3-general/kept-app/app.zuzod", "PK kept-app");
        for (const auto& id : kMoved) {
            tmp.write(kArchived + "/3-general/" + id + "/app.zuzod", "PK " + id);
            const auto entry = json::Value::object()
                                   .set("appId", id)
                                   .set("category", "3-general")
                                   .set("dir", "3-general/" + id)
                                   .set("title", id);
            // The catalog entry saved beside the archived folder, since the catalog itself no
            // longer lists the app. all_in_place() counts an app as archived only with this file
            // present.
            tmp.write(kArchived + "/3-general/" + id + ".catalog-entry.json",
                      json::to_indented(json::Value::object().set("category", "3-general").set("entry", entry)));
        }
    }
    // Every moved app wholly in place (listed, its folder at home) or wholly archived; all alike.
    static bool all_in_place(const fdn::test::TempDir& tmp) {
        // Both flags start true and each app can only clear them. With app-one at home and app-two
        // archived, app-one clears `archived`, app-two clears `in_place`, and the expectation
        // after the loop fails.
        bool in_place = true, archived = true;
        for (const auto& id : kMoved) {
            const bool home = fs::exists(tmp / kApps / ("3-general/" + id + "/app.zuzod"));
            const bool away = fs::exists(tmp / kArchived / ("3-general/" + id + "/app.zuzod")) &&
                              fs::exists(tmp / kArchived / ("3-general/" + id + ".catalog-entry.json"));
            const bool in_catalog = listed_app(tmp, id);
            // An app found both at home and in the archive satisfies neither line, so a move that
            // copied without removing the source is caught.
            in_place = in_place && home && in_catalog && !away;
            archived = archived && !home && !in_catalog && away;
            // Takes the bundle from home, or else from the archive; an app lost from both reads as
            // empty and fails.
            EXPECT_EQ(fdn::read_file((tmp / kApps / ("3-general/" + id + "/app.zuzod")).string())
                          .value_or(fdn::read_file((tmp / kArchived / ("3-general/" + id + "/app.zuzod")).string())
                                        .value_or("")),
                      "PK " + id);
        }
        EXPECT_TRUE(in_place || archived) << "the apps are neither all in place nor all archived";
        return in_place;
    }

    CrashChange change() const {
        // The lambdas capture this copy instead of `this`, so the returned change does not depend
        // on the Curation object staying alive.
        const bool archiving = archive;
        return {
            .prepare = archiving ? in_place : archived,
            .request = [archiving](const fdn::test::TempDir&, ServiceProcess& svc) {
                return curation(svc, archiving ? "archive" : "restore");
            },
            .check_after_kill =
                [archiving](const fdn::test::TempDir& tmp, ServiceProcess& svc, const CrashStep&) {
                    EXPECT_TRUE(listed_app(tmp, "kept-app"));
                    expect_no_change_record(tmp);
                    const bool in_place = all_in_place(tmp);
                    // Being in place is the starting state when archiving and the end state when
                    // restoring. Archiving with the apps still in place gives true != true, so the
                    // change was undone and the test goes on to repeat it.
                    if (in_place != archiving) return;  // the change stands whole
                    const HttpReply again = curation(svc, archiving ? "archive" : "restore");
                    ASSERT_EQ(again.status, 200) << again.body;
                    EXPECT_EQ(all_in_place(tmp), !archiving);
                    // And back once more: nothing of the killed change stands in the way.
                    const HttpReply back = curation(svc, archiving ? "restore" : "archive");
                    ASSERT_EQ(back.status, 200) << back.body;
                    // The opposite request must bring back the starting state, so both directions
                    // are exercised after the kill.
                    EXPECT_EQ(all_in_place(tmp), archiving);
                },
        };
    }
};

TEST(CatalogCrashSteps, ArchiveMovesEveryAppOrNone) { crash_at_every_step(Curation{true}.change()); }

TEST(CatalogCrashSteps, RestoreMovesEveryAppOrNone) { crash_at_every_step(Curation{false}.change()); }

}  // namespace
