// The lock of catalog changes from the routes' side, on the real server: a change waits for another
// process's change (played by this test holding the lock) no longer than its bound counted from its
// arrival, whatever waits in front of it; the lock file is taken whatever names it has, and only as a
// plain file; and a change first removes what changes of killed processes left in "_incoming".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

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
using namespace std::chrono_literals;

constexpr const char* kCatalog =
    R"({"categories":[{"id":"3-general","apps":[{"appId":"kept","category":"3-general","dir":"3-general/kept"}]}],"count":1})";

// An agent-apps root with app "kept" listed and app "old" archived, served by the catalog routes.
class CatalogLock : public ::testing::Test {
protected:
    void SetUp() override {
        apps_ = tmp_.path().string() + "/apps";
        tmp_.write("apps/catalog-by-category.json", kCatalog);
        tmp_.write("apps/3-general/kept/app.zuzod", "PK");
        tmp_.write("apps/_archive/curated-out-20260710/3-general/old/app.zuzod", "PK");
        tmp_.write("apps/_archive/curated-out-20260710/3-general/old.catalog-entry.json",
                   R"({"entry":{"appId":"old","category":"3-general","dir":"3-general/old"}})");
        ctx_ = std::make_shared<rediru::CatalogContext>();
        ctx_->agent_apps_root = apps_;
        ctx_->environment = test_environment();
        ctx_->clock = rediru::system_clock();
    }

    void serve() {
        fdn::http::Router router;
        router.post("/api/zuzod/install", rediru::bind_context(ctx_, rediru::post_zuzod_install_route));
        router.post("/api/curation/zuzod/archive", rediru::bind_context(ctx_, rediru::post_curation_archive_route));
        router.post("/api/curation/zuzod/restore", rediru::bind_context(ctx_, rediru::restore_catalog_apps_route));
        auto server = fdn::http::Server::bind(runtime_, std::make_shared<const fdn::http::Router>(std::move(router)), {});
        ASSERT_TRUE(server) << server.error().text;
        server_ = std::move(*server);
        server_->start();
    }
    void TearDown() override {
        if (server_) server_->shutdown(5s);
    }

    HttpReply install(const std::string& app_id) const {
        return http_request(server_->port(), "POST", "/api/zuzod/install?appId=" + app_id, {},
                            zip_bundle({{"bundle.manifest.json", "{}"}, {"workflow/main.json", "{}"}}));
    }
    HttpReply curation(const std::string& action, const std::string& app_id) const {
        return http_request(server_->port(), "POST", "/api/curation/zuzod/" + action, kJsonContent,
                            std::string(R"({"appIds":[")") + app_id + R"("]})");
    }
    std::string lock_file() const { return apps_ + "/_incoming/.catalog.lock"; }
    // The names in "_incoming" but for the lock.
    std::vector<std::string> incoming() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(apps_ + "/_incoming", ec))
            if (e.path().filename() != ".catalog.lock") names.push_back(e.path().filename().string());
        return names;
    }

    fdn::test::TempDir tmp_;
    std::string apps_;
    std::shared_ptr<rediru::CatalogContext> ctx_;
    fdn::http::Runtime runtime_{fdn::http::RuntimeOptions{.io_threads = 2}};
    std::unique_ptr<fdn::http::Server> server_;
};

struct Timed {
    std::string what;
    HttpReply reply;
    std::chrono::steady_clock::duration took;
};

// Five changes sent at once while another process holds the lock: each answers 503 within the wait
// counted from its own arrival, however many wait in front of it in this process, and nothing
// changes; with the lock let go while they wait, every one of them goes on.
TEST_F(CatalogLock, EveryChangeQueuedBehindAnotherProcesssAnswersWithinTheWait) {
    ctx_->change_wait = 5s;
    serve();
    const std::vector<std::pair<std::string, std::function<HttpReply()>>> changes = {
        {"install a", [&] { return install("a"); }},
        {"archive kept", [&] { return curation("archive", "kept"); }},
        {"install b", [&] { return install("b"); }},
        {"restore old", [&] { return curation("restore", "old"); }},
        {"install c", [&] { return install("c"); }},
    };
    auto send_all = [&] {
        std::vector<std::future<Timed>> sent;
        for (const auto& [what, send] : changes)
            sent.push_back(std::async(std::launch::async, [what, send] {
                const auto start = std::chrono::steady_clock::now();
                HttpReply reply = send();
                return Timed{what, std::move(reply), std::chrono::steady_clock::now() - start};
            }));
        return sent;
    };

    fs::create_directories(apps_ + "/_incoming");
    auto held = fdn::try_lock_exclusive(lock_file());
    ASSERT_TRUE(held);
    for (auto& f : send_all()) {
        const Timed t = f.get();
        SCOPED_TRACE(t.what);
        EXPECT_EQ(t.reply.status, 503) << t.reply.body;
        EXPECT_EQ(t.reply.body,
                  R"({"error":"another process has been changing the catalog for 5 s; try again","ok":false})");
        EXPECT_EQ(t.reply.header("retry-after"), "2");
        // One wait, not one for each change in front: the second in line would take 10 s.
        EXPECT_LT(t.took, 8500ms);
    }
    EXPECT_EQ(*fdn::read_file(apps_ + "/catalog-by-category.json"), kCatalog);
    EXPECT_TRUE(incoming().empty()) << incoming().front();

    auto sent = send_all();
    std::this_thread::sleep_for(1s);
    held->release();
    for (auto& f : sent) {
        const Timed t = f.get();
        EXPECT_EQ(t.reply.status, 200) << t.what << ": " << t.reply.body;
    }
    EXPECT_TRUE(fs::exists(apps_ + "/3-general/c/app.zuzod"));
    EXPECT_TRUE(fs::exists(apps_ + "/3-general/old/app.zuzod"));
}

// The lock file is only ever locked, so a further name of it (a hard-link copy of the agent-apps
// root, as a cheap backup) changes nothing; what is not a plain file in its place is refused at once.
TEST_F(CatalogLock, TheLockFileIsTakenWhateverItsNamesButOnlyAsAPlainFile) {
    serve();
    struct Case {
        const char* name;
        std::function<void()> make;
        long status;
        std::string cause;
    } cases[] = {
        {"a hard-link copy of the agent-apps root",
         [&] {
             fs::create_directories(apps_ + "/_incoming");
             ASSERT_TRUE(fdn::try_lock_exclusive(lock_file()));
             fs::copy(apps_, tmp_.path() / "apps.bak", fs::copy_options::recursive | fs::copy_options::create_hard_links);
             ASSERT_EQ(fs::hard_link_count(lock_file()), 2u);
         },
         200, ""},
        {"a symbolic link", [&] { fs::create_symlink(tmp_.write("elsewhere", ""), lock_file()); }, 500,
         "Too many levels of symbolic links"},
        {"a folder", [&] { fs::create_directories(lock_file()); }, 500, "Is a directory"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock_file().c_str(), 0644), 0); }, 500, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(apps_ + "/_incoming");
        fs::create_directories(apps_ + "/_incoming");
        c.make();
        const std::string app_id = std::string("app-") + std::to_string(&c - cases);
        auto installed = install(app_id);
        EXPECT_EQ(installed.status, c.status) << installed.body;
        if (c.status == 200) {
            EXPECT_EQ(curation("archive", app_id).status, 200);
            EXPECT_EQ(curation("restore", app_id).status, 200);
        } else {
            EXPECT_EQ(installed.body, R"({"error":"lock catalog changes: )" + lock_file() + ": " + c.cause + R"(","ok":false})");
            EXPECT_EQ(curation("archive", "kept").status, c.status);
            EXPECT_TRUE(incoming().empty()) << incoming().front();
        }
    }
    EXPECT_EQ(*fdn::read_file(tmp_.path().string() + "/apps.bak/catalog-by-category.json"), kCatalog);
}

// What changes of killed processes left in "_incoming" (a replaced bundle's copy cut short, an
// unfinished write of the change record) goes with the next change of any kind, and the whole copies
// of replaced bundles stay.
TEST_F(CatalogLock, AChangeFirstRemovesWhatKilledChangesLeft) {
    serve();
    struct Case {
        const char* name;
        std::function<HttpReply()> change;
    } cases[] = {
        {"an install", [&] { return install("fresh"); }},
        {"an archive", [&] { return curation("archive", "kept"); }},
        {"a restore", [&] { return curation("restore", "kept"); }},
    };
    const std::string copy = "kept-replaced-20261216T211500123Z.zuzod";
    tmp_.write("apps/_incoming/" + copy, "PK whole");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tmp_.write("apps/_incoming/." + copy + ".part", "PK cut");
        tmp_.write("apps/_incoming/..catalog-change.json.tmp-999999999-1-0", R"({"adds":)");
        auto reply = c.change();
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(incoming(), std::vector<std::string>{copy});
    }
}

}  // namespace
