// The running service while a git run holds the mount-state lock: requests queued behind it take no
// thread, so other routes keep answering; and Ctrl-C ends the service only once that git run and
// the grant around it are done, with exit code 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <vector>

#include "foundation/json.hpp"
#include "support/git_fixture.hpp"
#include "support/service_process.hpp"

using namespace rediru::testing;
namespace json = fdn::json;
using namespace std::chrono_literals;

namespace {


// A service whose git waits while held, with one mounted repository.
class HeldGitService {
public:
    fdn::test::TempDir tmp;
    HeldGitOnPath held_git{tmp / "slow-git"};
    std::optional<ServiceProcess> svc;
    std::string mount_id;

    ::testing::AssertionResult start() {
        make_repo(tmp / "repo");
        tmp.write("base/ui/index.html", "<p>page</p>");
        svc.emplace(ServiceProcess::start(tmp, {{"PATH", held_git.path_variable()}}));
        if (!svc->wait_for_banner()) return ::testing::AssertionFailure() << svc->stderr_text();
        auto mounted = svc->post("/api/workspace/mounts", R"({"path":")" + (tmp / "repo").string() + R"("})", kJsonContent);
        if (mounted.status != 200) return ::testing::AssertionFailure() << mounted.status << " " << mounted.body;
        mount_id = json::parse_value(mounted.body)->find("mount")->find("mountId")->as_string();
        return ::testing::AssertionSuccess();
    }

    // A worktree lease whose git run waits until release(), holding the mount-state lock meanwhile.
    std::future<HttpReply> grant_behind_held_git() {
        held_git.hold();
        auto port = svc->port();
        auto target = "/api/workspace/mounts/" + mount_id + "/leases";
        auto reply = std::async(std::launch::async,
                                [=] { return http_request(port, "POST", target, kJsonContent, R"({"mode":"worktree"})"); });
        EXPECT_TRUE(fdn::test::eventually([&] { return held_git.run_waiting(); })) << svc->stderr_text();
        return reply;
    }

    json::Value state_file_leases() const {
        auto state = json::parse_value(read_file(svc->state_root() + "/state/workspace-mounts.json"));
        return state ? *state->find("leases") : json::Value();
    }
};

// Before the lock was awaitable, each waiter held a pool thread: from 16 waiters on, nothing that
// needs the pool (the web page) was answered until the git run ended.
TEST(HeldGitService, RoutesAnswerWhile64RequestsWaitForTheMountStateLock) {
    HeldGitService service;
    ASSERT_TRUE(service.start());
    auto& [tmp, held_git, svc, mount_id] = service;
    auto holder = service.grant_behind_held_git();
    const auto port = svc->port();
    std::atomic<int> listed{0};
    std::vector<std::future<HttpReply>> waiters;
    for (int i = 0; i < 64; ++i) {
        waiters.push_back(std::async(std::launch::async, [port, &listed] {
            auto r = http_request(port, "GET", "/api/workspace/mounts");
            ++listed;
            return r;
        }));
    }
    // The listener and 65 accepted connections; then a moment for their requests to reach the lock,
    // which shows nowhere outside the service. Whether they reached it or not, nothing below is
    // answered later: the moment only makes the case the one it is meant to be.
    ASSERT_TRUE(fdn::test::eventually([&] { return svc->open_sockets() >= 66; })) << svc->open_sockets();
    std::this_thread::sleep_for(300ms);

    auto me = svc->get("/api/auth/rovoze/me");
    EXPECT_EQ(me.status, 401) << me.error;
    EXPECT_EQ(me.body,
              R"({"code":"ROVOZE_TOKEN_MISSING","error":"Authorization: Bearer <rovoze-session> required","ok":false})");
    auto page = svc->get("/");
    EXPECT_EQ(page.status, 200) << page.error;
    EXPECT_EQ(page.body, "<p>page</p>");
    // Both answered while the git run still held the lock and every listing was waiting for it.
    EXPECT_TRUE(held_git.run_waiting());
    EXPECT_EQ(listed.load(), 0);

    held_git.release();
    auto granted = holder.get();
    ASSERT_EQ(granted.status, 200) << granted.body << granted.error;
    const std::string lease_id = json::parse_value(granted.body)->find("lease")->find("leaseId")->as_string();
    for (auto& waiter : waiters) {
        auto r = waiter.get();
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_NE(r.body.find(lease_id), std::string::npos);
    }
    EXPECT_EQ(svc->stop(), 0);
}

// Ctrl-C while a lease grant's git run is held. Within the server's 10 s for requests in progress
// the reply still goes out; past it the connection is closed, and the runtime still waits for the
// grant's pool work. Either way the grant is complete in the state file and the worktree is there
// before the process ends, with exit code 0.
TEST(HeldGitService, CtrlCEndsTheServiceOnlyAfterTheRunningGrant) {
    struct Case {
        const char* name;
        std::chrono::seconds held_after_ctrl_c;
        bool reply_arrives;
    } cases[] = {
        {"within the server's wait", 1s, true},
        {"beyond the server's wait", 13s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldGitService service;
        ASSERT_TRUE(service.start());
        auto& [tmp, held_git, svc, mount_id] = service;
        auto holder = service.grant_behind_held_git();
        svc->send_signal(SIGINT);
        EXPECT_EQ(svc->wait_exit(c.held_after_ctrl_c), std::nullopt) << svc->stderr_text();
        held_git.release();
        EXPECT_EQ(svc->wait_exit(), 0) << svc->stderr_text();
        auto reply = holder.get();
        EXPECT_EQ(reply.status, c.reply_arrives ? 200 : 0) << reply.body;

        json::Value leases = service.state_file_leases();
        ASSERT_EQ(leases.as_array().size(), 1u) << json::to_compact(leases);
        const json::Value& lease = leases.as_array()[0];
        EXPECT_EQ(lease.find("mode")->as_string(), "worktree");
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(lease.find("isolatedPath")->as_string()) / "README.md"));
        EXPECT_EQ(svc->stderr_text(), "");
    }
}

}  // namespace
