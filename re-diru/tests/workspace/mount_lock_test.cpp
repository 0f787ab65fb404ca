// The mount-state lock under a real runtime and server: requests waiting for it hold no thread, and
// once the runtime is stopping the grant in progress still completes (the runtime waits for it)
// while the waiters are refused in the plain error form.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "foundation/http_server.hpp"
#include "foundation/json.hpp"
#include "support/git_fixture.hpp"
#include "support/seams.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"
#include "workspace/state_file.hpp"

using namespace rediru;
using namespace rediru::testing;
namespace http = fdn::http;
namespace json = fdn::json;
using namespace std::chrono_literals;

namespace {


// One worktree grant is stopped inside its git run while it holds the mount-state lock, and 64
// listings queue up behind it. The runtime is then told to stop before git is let go, so the grant
// must finish and the listings must be refused.
TEST(MountLock, WaitersHoldNoThreadAndAStoppingRuntimeRefusesThemAfterTheGrantInProgress) {
    fdn::test::TempDir tmp;
    make_repo(tmp / "repo");
    auto git = std::make_shared<FaultyGit>(system_git(test_environment()));
    auto ctx = workspace_context((tmp / "base").string(), test_environment(), nullptr, git);
    // Two threads serve all the connections, far fewer than the 64 waiters, so waiters that
    // blocked a thread each could not all reach the lock.
    http::Runtime runtime(http::RuntimeOptions{.io_threads = 2});
    auto server = http::Server::bind(runtime, std::make_shared<const http::Router>(workspace_router(ctx)), {});
    ASSERT_TRUE(server) << server.error().text;
    (*server)->start();
    const auto port = (*server)->port();

    auto mounted = http_request(port, "POST", "/api/workspace/mounts", kJsonContent,
                                R"({"path":")" + (tmp / "repo").string() + R"("})");
    ASSERT_EQ(mounted.status, 200) << mounted.body;
    const std::string mount_id = json::parse_value(mounted.body)->find("mount")->find("mountId")->as_string();

    // Set only after the mount request is done, so that the grant is what gets held.
    git->hold();
    // The request blocks until its reply comes, so it needs a thread of its own while the test
    // goes on.
    auto holder = std::async(std::launch::async, [&] {
        return http_request(port, "POST", "/api/workspace/mounts/" + mount_id + "/leases", kJsonContent,
                            R"({"mode":"worktree"})");
    });
    // Wait until the grant is inside git and so has the lock; a listing sent earlier could take
    // the lock first and succeed.
    ASSERT_TRUE(fdn::test::eventually([&] { return git->waiting() == 1; }));
    std::vector<std::future<HttpReply>> waiters;
    for (int i = 0; i < 64; ++i)
        waiters.push_back(std::async(std::launch::async, [port] { return http_request(port, "GET", "/api/workspace/mounts"); }));
    // All 64 must be queued before the stop begins, or the late ones would not be tested as
    // waiters.
    ASSERT_TRUE(fdn::test::eventually([&] { return ctx->mounts.waiting() == 64; })) << ctx->mounts.waiting();
    // Only the grant's git run occupies the pool.
    EXPECT_EQ(runtime.blocking_pool().jobs(), 1u);

    runtime.begin_stop();
    // This drain must run out of time, because the grant is still held in git. Success here would
    // mean that the runtime had dropped it.
    EXPECT_FALSE(runtime.drain(200ms));
    git->release();
    EXPECT_TRUE(runtime.drain(20s));

    auto granted = holder.get();
    ASSERT_EQ(granted.status, 200) << granted.body;
    const std::string lease_id = json::parse_value(granted.body)->find("lease")->find("leaseId")->as_string();
    for (auto& waiter : waiters) {
        auto refused = waiter.get();
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.header("content-type"), "application/json");
        EXPECT_EQ(refused.body, R"({"error":"the service is stopping and takes no new work","ok":false})");
    }
    // Read from disk, to show that the grant was saved in full although the runtime was already
    // stopping.
    auto saved = load_mount_state(*ctx);
    ASSERT_TRUE(saved) << saved.error().text;
    ASSERT_EQ(saved->leases.size(), 1u);
    EXPECT_EQ(saved->leases[0].lease_id, lease_id);
    EXPECT_TRUE(std::filesystem::exists(*saved->leases[0].isolated_path + "/README.md"));
}

}  // namespace
