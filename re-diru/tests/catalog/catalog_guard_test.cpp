// The catalog's change guard against a writer in another process: the catalog is rewritten between
// a catalog writer's read and its write (through the context's test seam), on the real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "catalog/context.hpp"
#include "catalog/routes.hpp"
#include "foundation/fs.hpp"
#include "foundation/http_server.hpp"
#include "service_core/route.hpp"
#include "support/bundles.hpp"
#include "support/seams.hpp"
#include "support/service_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rediru::testing;

// Drives the install, archive and restore routes over HTTP while the after_catalog_read hook plays
// the other writer. The hook rewrites the catalog once a route has read it, so the route's own
// write must be refused with 409. Each test then looks at the disk: the other writer's catalog
// stands, and the refused change's bundle or folder moves are undone. The hook is set before the
// server starts and captures locals by reference, so those must outlive the requests.
TEST(CatalogGuard, ACatalogRewrittenAfterTheReadRefusesTheWriteAndTheBundleGoes) {
    fdn::test::TempDir tmp;
    const std::string apps = tmp.path().string() + "/apps";
    // Lists an app the first catalog lacks, so an overwrite by the install would visibly lose
    // "theirs".
    const std::string rewritten = R"({"categories":[{"id":"3-general","apps":[{"appId":"theirs"}]}],"count":1})";
    tmp.write("apps/catalog-by-category.json", R"({"categories":[{"id":"3-general","apps":[]}],"count":0})");
    auto ctx = std::make_shared<rediru::CatalogContext>();
    ctx->agent_apps_root = apps;
    ctx->environment = test_environment();
    ctx->clock = rediru::system_clock();
    ctx->after_catalog_read = [&] { tmp.write("apps/catalog-by-category.json", rewritten); };

    fdn::http::Router router;
    router.post("/api/zuzod/install", rediru::bind_context(ctx, rediru::post_zuzod_install_route));
    fdn::http::Runtime runtime(fdn::http::RuntimeOptions{.io_threads = 1});
    auto server = fdn::http::Server::bind(runtime, std::make_shared<const fdn::http::Router>(std::move(router)), {});
    ASSERT_TRUE(server) << server.error().text;
    (*server)->start();

    auto r = http_request((*server)->port(), "POST", "/api/zuzod/install?appId=mine", {},
                          zip_bundle({{"bundle.manifest.json", "{}"}, {"workflow/main.json", "{}"}}));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body,
              R"({"error":"catalog changed on disk since it was read (another writer active) — retry","ok":false})");
    EXPECT_EQ(*fdn::read_file(apps + "/catalog-by-category.json"), rewritten);
    // The refusal comes before a backup is made, so a refused write leaves no ".bak" behind.
    EXPECT_FALSE(fs::exists(apps + "/catalog-by-category.json.bak"));
    // The app's folder must not stay once its entry was refused, or the disk would hold an app
    // that the catalog does not list.
    EXPECT_FALSE(fs::exists(apps + "/3-general/mine"));
    // Only the lock that catalog changes take stays.
    EXPECT_EQ(std::distance(fs::directory_iterator(apps + "/_incoming"), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(apps + "/_incoming/.catalog.lock"));
    (*server)->shutdown(std::chrono::seconds(5));
}

// Archive and restore refused at their catalog write move every folder back.
TEST(CatalogGuard, ArchiveAndRestoreRefusedAtTheWriteMoveEveryFolderBack) {
    fdn::test::TempDir tmp;
    const std::string apps = tmp.path().string() + "/apps";
    // The archive route uses this same folder, as the entry file it leaves for "b" shows further
    // down.
    const std::string archive = apps + "/_archive/curated-out-20260710";
    // The two apps sit in different categories, so undoing the archive has to return each folder
    // to its own category.
    const std::string catalog = R"({"categories":[{"id":"1-riva-zudavor","apps":[{"appId":"a"}]},)"
                                R"({"id":"3-general","apps":[{"appId":"b"}]}],"count":2})";
    tmp.write("apps/catalog-by-category.json", catalog);
    tmp.write("apps/1-riva-zudavor/a/app.zuzod", "PK");
    tmp.write("apps/3-general/b/app.zuzod", "PK");
    // App "c" starts out archived, as a folder with its saved catalog entry beside it, which gives
    // the restore request something to move back.
    tmp.write("apps/_archive/curated-out-20260710/3-general/c/app.zuzod", "PK");
    tmp.write("apps/_archive/curated-out-20260710/3-general/c.catalog-entry.json", R"({"entry":{"appId":"c"}})");
    // Declared outside the hook so that the checks can compare the disk with what the latest
    // request's hook wrote.
    std::string rewritten;
    auto ctx = std::make_shared<rediru::CatalogContext>();
    ctx->agent_apps_root = apps;
    ctx->environment = test_environment();
    ctx->clock = rediru::system_clock();
    // The added space leaves the JSON meaning the same, yet the write must still be refused: the
    // guard is about the file, not the parsed value. The hook runs for each request, so the
    // catalog ends with one extra space after the archive and two after the restore.
    ctx->after_catalog_read = [&] {
        rewritten = *fdn::read_file(apps + "/catalog-by-category.json") + " ";
        tmp.write("apps/catalog-by-category.json", rewritten);
    };

    fdn::http::Router router;
    router.post("/api/curation/zuzod/archive", rediru::bind_context(ctx, rediru::post_curation_archive_route));
    router.post("/api/curation/zuzod/restore", rediru::bind_context(ctx, rediru::restore_catalog_apps_route));
    fdn::http::Runtime runtime(fdn::http::RuntimeOptions{.io_threads = 1});
    auto server = fdn::http::Server::bind(runtime, std::make_shared<const fdn::http::Router>(std::move(router)), {});
    ASSERT_TRUE(server) << server.error().text;
    (*server)->start();
    // The raw string needs the x delimiter because the text itself contains a closing parenthesis
    // followed by a quote, which would end a plain one early.
    const std::string refused =
        R"x({"error":"catalog changed on disk since it was read (another writer active) — retry (dir moves rolled back)","ok":false})x";
    const HeaderList json_type = {{"Content-Type", "application/json"}};

    // Two apps go in one request, so a rollback that undid only the last move would leave the
    // other in the archive.
    auto archived = http_request((*server)->port(), "POST", "/api/curation/zuzod/archive", json_type,
                                 std::string(R"({"appIds":["b","a"]})"));
    EXPECT_EQ(archived.status, 409);
    EXPECT_EQ(archived.body, refused);
    EXPECT_TRUE(fs::exists(apps + "/1-riva-zudavor/a/app.zuzod"));
    EXPECT_TRUE(fs::exists(apps + "/3-general/b/app.zuzod"));
    // Absence here, with presence above, shows that the folders were moved back and not merely
    // copied.
    EXPECT_FALSE(fs::exists(archive + "/1-riva-zudavor/a"));
    EXPECT_FALSE(fs::exists(archive + "/3-general/b"));
    EXPECT_TRUE(fs::exists(archive + "/3-general/b.catalog-entry.json"));  // left, as no archived app
    EXPECT_EQ(*fdn::read_file(apps + "/catalog-by-category.json"), rewritten);
    EXPECT_FALSE(fs::exists(apps + "/catalog-by-category.json.bak"));

    // Runs on the state the refused archive left, which works because that rollback put the
    // folders back and the catalog is still valid JSON.
    auto restored = http_request((*server)->port(), "POST", "/api/curation/zuzod/restore", json_type,
                                 std::string(R"({"appIds":["c"]})"));
    EXPECT_EQ(restored.status, 409);
    EXPECT_EQ(restored.body, refused);
    EXPECT_TRUE(fs::exists(archive + "/3-general/c/app.zuzod"));
    // The saved entry has to survive a refused restore along with the folder, as it holds the
    // catalog entry of the archived app.
    EXPECT_TRUE(fs::exists(archive + "/3-general/c.catalog-entry.json"));
    EXPECT_FALSE(fs::exists(apps + "/3-general/c"));
    EXPECT_EQ(*fdn::read_file(apps + "/catalog-by-category.json"), rewritten);
    (*server)->shutdown(std::chrono::seconds(5));
}

}  // namespace
