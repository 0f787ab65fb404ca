// Cancel against supervisors that this test plays itself: one that finishes the run the moment it is
// signalled (with whatever record it left), and one that never finishes. A real runner always dies
// on the kill, so the reply for a supervisor that does not finish is only reachable this way.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>

#include "foundation/http_server.hpp"
#include "runs/routes.hpp"
#include "service_core/route.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rediru;
using namespace rediru::testing;
using namespace std::chrono_literals;

// A supervisor that, when `finishes`, takes the run out of the table as soon as it is signalled.
class PlayedSupervisor final : public CancelSignal {
public:
    // Keeps a reference to the context, which therefore has to outlive the supervisor.
    PlayedSupervisor(RunsContext& ctx, std::string run_id, bool finishes)
        : ctx_(ctx), run_id_(std::move(run_id)), finishes_(finishes) {}

private:
    // Takes the table's mutex itself, so whoever signals the supervisor must not be holding it.
    void wake() override {
        if (!finishes_) return;
        // Declared before the lock so that it is destroyed after it: if this was the last
        // reference, the run is torn down with the mutex already released.
        std::shared_ptr<SupervisedRun> gone;
        std::lock_guard lock(ctx_.supervised_runs.mutex);
        if (auto it = ctx_.supervised_runs.runs.find(run_id_); it != ctx_.supervised_runs.runs.end()) {
            gone = std::move(it->second);
            ctx_.supervised_runs.runs.erase(it);
        }
    }
    RunsContext& ctx_;
    std::string run_id_;
    bool finishes_;
};

// Drives the cancel route through a router, with a temporary directory as the apps root and a
// played supervisor in the table of runs.
class Cancel : public ::testing::Test {
protected:
    fdn::test::TempDir tmp;
    std::shared_ptr<RunsContext> ctx = std::make_shared<RunsContext>();
    // Read by find_app at each call, so a test can make the app vanish between requests without
    // building the context again.
    bool app_known = true;
    std::shared_ptr<PlayedSupervisor> supervisor;
    fdn::http::Router router;

    void SetUp() override {
        ctx->agent_apps_root = tmp.path();
        // Bounds the wait for a supervisor that never finishes; the 202 reply quotes this figure,
        // so changing it means changing that expected text.
        ctx->cancel_deadline = 300ms;
        // Accepts whatever app id it is given. The lambda captures the fixture, so the context
        // must not be used once the fixture is gone.
        ctx->find_app = [this](std::string_view) -> std::optional<RunApp> {
            if (!app_known) return std::nullopt;
            return RunApp{"cat", tmp / "cat/app1/app.zuzod"};
        };
        router.post("/api/zuzod/:app_id/runs/:run_id/cancel", bind_context(ctx, cancel_zuzod_run_route));
    }
    // Puts a run in the table with a new supervisor, replacing the one before. The entry belongs
    // to "app1", the app that cancel() names in its path.
    void supervise(const std::string& run_id, bool finishes) {
        supervisor = std::make_shared<PlayedSupervisor>(*ctx, run_id, finishes);
        std::lock_guard lock(ctx->supervised_runs.mutex);
        ctx->supervised_runs.runs[run_id] =
            std::make_shared<SupervisedRun>(SupervisedRun{"app1", CancelSender(supervisor), 0, nullptr});
    }
    // Returns only when the route has replied, which for a supervisor that does not finish takes
    // the full cancel_deadline.
    fdn::http::Response cancel(const std::string& run_id) {
        auto req = fdn::http::Request::make("POST", "/api/zuzod/app1/runs/" + run_id + "/cancel");
        return fdn::http::handle_blocking(router, req);
    }
};

// The supervisor finishes at once, so every row gets 200 and only the body varies. `status` is
// copied from a record that is an object holding one, even when it is null; otherwise it is
// "cancelled". A missing or broken record gives a null `run`.
TEST_F(Cancel, RepliesWithWhatTheSupervisorLeft) {
    struct Case {
        const char* name;
        std::optional<std::string> record;  // run.json as the supervisor left it
        // When false, the reply has no `run` member at all, although run.json is on disk.
        bool app_known;
        const char* reply;
    } cases[] = {
        {"the final record", R"({"runId":"r1","status":"cancelled"})", true,
         R"({"ok":true,"run":{"runId":"r1","status":"cancelled"},"runId":"r1","status":"cancelled"})"},
        {"a run that completed just before", R"({"status":"completed"})", true,
         R"({"ok":true,"run":{"status":"completed"},"runId":"r1","status":"completed"})"},
        {"a null status is copied", R"({"status":null})", true,
         R"({"ok":true,"run":{"status":null},"runId":"r1","status":null})"},
        {"a record that is no object", "[1]", true, R"({"ok":true,"run":[1],"runId":"r1","status":"cancelled"})"},
        {"broken record", "{broken", true, R"({"ok":true,"run":null,"runId":"r1","status":"cancelled"})"},
        {"no record", std::nullopt, true, R"({"ok":true,"run":null,"runId":"r1","status":"cancelled"})"},
        {"app gone from the catalog", R"({"status":"cancelled"})", false, R"({"ok":true,"runId":"r1","status":"cancelled"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path run_dir = tmp / "cat/app1/Runs/r1";
        // Clears the record of the previous row; otherwise the "no record" row would still find
        // the broken one before it.
        fs::remove_all(run_dir);
        fs::create_directories(run_dir);
        if (c.record) write_file(run_dir / "run.json", *c.record);
        app_known = c.app_known;
        // Needed for each row, since the previous supervisor took "r1" out of the table.
        supervise("r1", true);
        auto res = cancel("r1");
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, c.reply);
        // The supervisor is new in each row, so this shows that this row's request reached it.
        EXPECT_TRUE(supervisor->requested());
    }
}

TEST_F(Cancel, ASupervisorThatDoesNotFinishGets202AndTheRunIsUntouched) {
    const fs::path run_dir = tmp / "cat/app1/Runs/r2";
    write_file(run_dir / "run.json", R"({"status":"running"})");
    // With `finishes` false, wake() returns at once and the entry stays in the table, so the route
    // waits until its deadline passes.
    supervise("r2", false);
    auto res = cancel("r2");
    EXPECT_EQ(res.status, 202);
    // The reply says "cancelling" while the record still says "running": the route reports the
    // signal it sent and leaves run.json as it was.
    EXPECT_EQ(res.body,
              "{\"note\":\"terminate signalled; supervisor did not finalize within 300ms \u2014 check run detail\","
              "\"ok\":true,\"runId\":\"r2\",\"status\":\"cancelling\"}");
    EXPECT_TRUE(supervisor->requested());
    EXPECT_EQ(read_file(run_dir / "run.json"), R"({"status":"running"})");
    // The entry must survive the timeout, because only the supervisor takes a run out of the table
    // here.
    std::lock_guard lock(ctx->supervised_runs.mutex);
    EXPECT_TRUE(ctx->supervised_runs.runs.contains("r2"));
}

}  // namespace
