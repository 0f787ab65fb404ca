// The lock of catalog changes from the routes' side, on the real server: a change waits for another
// process's change (played by this test holding the lock) or for this service's own changes no longer
// than its bound counted from its arrival, whatever waits in front of it, and its refusal names whose
// changes it waited for; a stop makes the changes it has time for and answers the rest; the lock file
// and the waiting flag are taken whatever names they have, and only as plain files; and a change
// first removes what changes of killed processes left in "_incoming".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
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
        release_changes();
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
    std::string waiting_file() const { return apps_ + "/_incoming/.catalog.wait"; }
    // The names in "_incoming" but for the lock and the waiting flag.
    std::vector<std::string> incoming() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(apps_ + "/_incoming", ec))
            if (e.path().filename() != ".catalog.lock" && e.path().filename() != ".catalog.wait")
                names.push_back(e.path().filename().string());
        return names;
    }

    // A refused install's staged upload goes beside its answer.
    bool incoming_empties() const {
        return fdn::test::eventually([this] { return incoming().empty(); });
    }

    // Makes every catalog change stop after its read of the catalog until release_changes(): the
    // first to come there holds this service's locks meanwhile.
    void hold_changes_after_read() {
        ctx_->after_catalog_read = [this] {
            std::unique_lock lock(held_mu_);
            ++held_changes_;
            held_cv_.notify_all();
            held_cv_.wait(lock, [this] { return changes_released_; });
        };
    }
    // Serves with changes held after their read, and sends an install of `app_id` to be held there.
    std::future<HttpReply> serve_with_a_held_install(const std::string& app_id) {
        hold_changes_after_read();
        serve();
        return std::async(std::launch::async, [this, app_id] { return install(app_id); });
    }
    bool a_change_is_held() {
        std::unique_lock lock(held_mu_);
        return held_cv_.wait_for(lock, 30s, [this] { return held_changes_ > 0; });
    }
    void release_changes() {
        std::lock_guard lock(held_mu_);
        changes_released_ = true;
        held_cv_.notify_all();
    }

    fdn::test::TempDir tmp_;
    std::string apps_;
    std::shared_ptr<rediru::CatalogContext> ctx_;
    std::mutex held_mu_;
    std::condition_variable held_cv_;
    int held_changes_ = 0;
    bool changes_released_ = false;
    fdn::http::Runtime runtime_{fdn::http::RuntimeOptions{.io_threads = 2}};
    std::unique_ptr<fdn::http::Server> server_;
};

struct Timed {
    std::string what;
    HttpReply reply;
    std::chrono::steady_clock::duration took;
};

using Changes = std::vector<std::pair<std::string, std::function<HttpReply()>>>;

// Sends each change from a thread of its own, all at once.
std::vector<std::future<Timed>> send_all(const Changes& changes) {
    std::vector<std::future<Timed>> sent;
    for (const auto& [what, send] : changes)
        sent.push_back(std::async(std::launch::async, [what, send] {
            const auto start = std::chrono::steady_clock::now();
            HttpReply reply = send();
            return Timed{what, std::move(reply), std::chrono::steady_clock::now() - start};
        }));
    return sent;
}

// Five changes sent at once while another process holds the lock: each answers 503 within the wait
// counted from its own arrival, however many wait in front of it in this process, and nothing
// changes; with the lock let go while they wait, every one of them goes on.
TEST_F(CatalogLock, EveryChangeQueuedBehindAnotherProcesssAnswersWithinTheWait) {
    ctx_->change_wait = 5s;
    serve();
    const Changes changes = {
        {"install a", [&] { return install("a"); }},
        {"archive kept", [&] { return curation("archive", "kept"); }},
        {"install b", [&] { return install("b"); }},
        {"restore old", [&] { return curation("restore", "old"); }},
        {"install c", [&] { return install("c"); }},
    };

    fs::create_directories(apps_ + "/_incoming");
    auto held = fdn::try_lock_exclusive(lock_file());
    ASSERT_TRUE(held);
    for (auto& f : send_all(changes)) {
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
    EXPECT_TRUE(incoming_empties()) << incoming().front();

    auto sent = send_all(changes);
    std::this_thread::sleep_for(1s);
    held->release();
    for (auto& f : sent) {
        const Timed t = f.get();
        EXPECT_EQ(t.reply.status, 200) << t.what << ": " << t.reply.body;
    }
    EXPECT_TRUE(fs::exists(apps_ + "/3-general/c/app.zuzod"));
    EXPECT_TRUE(fs::exists(apps_ + "/3-general/old/app.zuzod"));
}

// The turns between processes, as another process sees them: a change waiting for another's lock
// holds the waiting flag until it has the lock, and a change that finds the flag held by another
// process (played by this test) still goes on, the flag held throughout.
TEST_F(CatalogLock, AWaitingChangeRaisesTheFlagAndOneFindingItRaisedGoesOn) {
    serve();
    fs::create_directories(apps_ + "/_incoming");
    auto held = fdn::try_lock_exclusive(lock_file());
    ASSERT_TRUE(held);
    auto waiting = std::async(std::launch::async, [&] { return install("waiting"); });
    auto flag_held = [&] {
        auto flag = fdn::try_lock_exclusive(waiting_file());
        return !flag && fdn::lock_is_held(flag.error());
    };
    EXPECT_TRUE(fdn::test::eventually(flag_held)) << "the waiting change raised no flag";
    held->release();
    const HttpReply done = waiting.get();
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_FALSE(flag_held());

    auto flag = fdn::try_lock_exclusive(waiting_file());
    ASSERT_TRUE(flag);
    const HttpReply installed = install("beside-a-waiter");
    EXPECT_EQ(installed.status, 200) << installed.body;
    EXPECT_EQ(curation("archive", "kept").status, 200);
    EXPECT_TRUE(fs::exists(apps_ + "/3-general/beside-a-waiter/app.zuzod"));
}

// A change of this service that takes long holds the locks (it is held here after its read of the
// catalog): the changes queued behind it are refused at the end of their wait with a text that names
// this service's own changes, since no other process held the lock, and change nothing; the slow one
// still ends 200.
TEST_F(CatalogLock, ChangesQueuedBehindThisServicesOwnAreToldSo) {
    ctx_->change_wait = 2s;
    auto slow = serve_with_a_held_install("slow");
    ASSERT_TRUE(a_change_is_held());
    const Changes changes = {
        {"install a", [&] { return install("a"); }},
        {"archive kept", [&] { return curation("archive", "kept"); }},
        {"restore old", [&] { return curation("restore", "old"); }},
    };
    for (auto& f : send_all(changes)) {
        const Timed t = f.get();
        SCOPED_TRACE(t.what);
        EXPECT_EQ(t.reply.status, 503) << t.reply.body;
        EXPECT_EQ(t.reply.body,
                  R"({"error":"this service has been making the catalog changes queued in front of this one for 2 s; )"
                  R"(try again","ok":false})");
        EXPECT_EQ(t.reply.header("retry-after"), "2");
    }
    release_changes();
    const HttpReply done = slow.get();
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_TRUE(fs::exists(apps_ + "/3-general/slow/app.zuzod"));
    EXPECT_TRUE(fs::exists(apps_ + "/3-general/kept/app.zuzod"));
    EXPECT_FALSE(fs::exists(apps_ + "/3-general/a"));
    EXPECT_FALSE(fs::exists(apps_ + "/3-general/old"));
    EXPECT_TRUE(incoming_empties()) << incoming().front();
}

// A stop whose drain leaves time goes on with the changes queued behind the one holding the locks,
// in turn, and answers them as usual; one whose drain ends first answers every change not holding
// the locks 503 at its refusal moment (before the cut), their staged uploads removed, and so the
// change that holds the locks past that moment before its write (undone) and a change that comes
// later: each app is changed exactly when its change is answered 200.
struct StopCase {
    const char* name;
    std::chrono::milliseconds cut_in;  // from the stop's beginning to the cut of the connections
    long status;                       // of every change
};

class CatalogLockStop : public CatalogLock, public ::testing::WithParamInterface<StopCase> {};

TEST_P(CatalogLockStop, AStopMakesTheChangesItHasTimeForAndAnswersTheRest) {
    const StopCase& c = GetParam();
    auto slow = serve_with_a_held_install("slow");
    ASSERT_TRUE(a_change_is_held());
    const Changes changes = {
        {"install a", [&] { return install("a"); }},
        {"archive kept", [&] { return curation("archive", "kept"); }},
        {"install b", [&] { return install("b"); }},
        {"restore old", [&] { return curation("restore", "old"); }},
    };
    auto sent = send_all(changes);
    ASSERT_TRUE(fdn::test::eventually([&] { return ctx_->catalog_writers.waiting() == changes.size(); }));

    ctx_->stop.begin(std::chrono::steady_clock::now() + c.cut_in);
    const auto refusal = std::chrono::steady_clock::now() + c.cut_in - rediru::kStopAnswerMargin;
    if (c.status == 200) {
        // Still queued: the stop refuses none of them while there is time.
        std::this_thread::sleep_for(500ms);
        for (auto& f : sent) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    } else {
        // Answered while the held change still holds the locks, and not before the refusal moment.
        for (auto& f : sent) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        EXPECT_GE(std::chrono::steady_clock::now(), refusal);
    }
    release_changes();
    sent.push_back(std::async(std::launch::async, [&] { return Timed{"slow", slow.get(), {}}; }));
    constexpr auto kStoppingBody = R"({"error":"the service is stopping and takes no new work","ok":false})";
    for (auto& f : sent) {
        const Timed t = f.get();
        SCOPED_TRACE(t.what);
        EXPECT_EQ(t.reply.status, c.status) << t.reply.body;
        if (c.status == 503) {
            EXPECT_EQ(t.reply.body, kStoppingBody);
        }
    }
    const HttpReply late = install("late");
    EXPECT_EQ(late.status, c.status) << late.body;

    const bool made = c.status == 200;
    for (const char* installed : {"slow", "a", "b", "late"})
        EXPECT_EQ(fs::exists(apps_ + "/3-general/" + std::string(installed) + "/app.zuzod"), made) << installed;
    EXPECT_EQ(fs::exists(apps_ + "/3-general/kept/app.zuzod"), !made);
    EXPECT_EQ(fs::exists(apps_ + "/3-general/old/app.zuzod"), made);
    if (!made) {
        EXPECT_EQ(*fdn::read_file(apps_ + "/catalog-by-category.json"), kCatalog);
    }
    EXPECT_TRUE(incoming_empties()) << incoming().front();
}

INSTANTIATE_TEST_SUITE_P(Drains, CatalogLockStop,
                         ::testing::Values(StopCase{"LeavingTime", 60s, 200},
                                           StopCase{"EndingFirst", rediru::kStopAnswerMargin + 1s, 503}),
                         [](const auto& info) { return std::string(info.param.name); });

// The lock file and the waiting flag are only ever locked, so further names of them (a hard-link copy
// of the agent-apps root, as a cheap backup) do not stop a change; what is not a plain file in the
// place of either is refused at once.
TEST_F(CatalogLock, TheLockFileIsTakenWhateverItsNamesButOnlyAsAPlainFile) {
    serve();
    struct Case {
        const char* name;
        std::function<void()> make;
        long status;
        std::string refused;  // the file refused
        std::string cause;
    } cases[] = {
        {"a hard-link copy of the agent-apps root",
         [&] {
             fs::create_directories(apps_ + "/_incoming");
             ASSERT_TRUE(fdn::try_lock_exclusive(lock_file()));
             ASSERT_TRUE(fdn::try_lock_exclusive(waiting_file()));
             fs::copy(apps_, tmp_.path() / "apps.bak", fs::copy_options::recursive | fs::copy_options::create_hard_links);
             ASSERT_EQ(fs::hard_link_count(lock_file()), 2u);
             ASSERT_EQ(fs::hard_link_count(waiting_file()), 2u);
         },
         200, "", ""},
        {"a symbolic link", [&] { fs::create_symlink(tmp_.write("elsewhere", ""), lock_file()); }, 500, lock_file(),
         "Too many levels of symbolic links"},
        {"a folder", [&] { fs::create_directories(lock_file()); }, 500, lock_file(), "Is a directory"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock_file().c_str(), 0644), 0); }, 500, lock_file(), "not a regular file"},
        {"a symbolic link as the waiting flag",
         [&] { fs::create_symlink(tmp_.write("elsewhere-too", ""), waiting_file()); }, 500, waiting_file(),
         "Too many levels of symbolic links"},
        {"a folder as the waiting flag", [&] { fs::create_directories(waiting_file()); }, 500, waiting_file(),
         "Is a directory"},
        {"a FIFO as the waiting flag", [&] { ASSERT_EQ(::mkfifo(waiting_file().c_str(), 0644), 0); }, 500,
         waiting_file(), "not a regular file"},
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
            EXPECT_EQ(installed.body, R"({"error":"lock catalog changes: )" + c.refused + ": " + c.cause + R"(","ok":false})");
            EXPECT_EQ(curation("archive", "kept").status, c.status);
            EXPECT_TRUE(incoming_empties()) << incoming().front();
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
