// Lease grants (the mount state), checkpoints, rollbacks and merges, the service killed at each of
// their steps: after a restart the mount state reads, the lease's work is not lost, and the same
// request goes through.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "crash_steps.hpp"
#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "support/git_fixture.hpp"
#include "support/json_replies.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace rediru::testing;

// What the setup requests made, for the request and the checks of the same world.
struct World {
    // Filled by the setup of each step's fresh world, so these values are replaced from one step
    // to the next and only fit the folder of the current one.
    std::string mount_id;
    std::string lease_id;
    fs::path lease_folder;
    std::string checkpoint;  // the revision of the setup's checkpoint, when it made one
};

HttpReply post(ServiceProcess& svc, const std::string& target, const json::Value& body) {
    return svc.post(target, json::to_compact(body), kJsonContent);
}

// The identity goes into a config file under the test's own home folder; git_environment clears
// the variables that git would prefer to it.
void prepare_repo(const fdn::test::TempDir& tmp) {
    make_repo(tmp / "repo");
    write_file(tmp / "home/.gitconfig", "[user]\n\tname = Lease Holder\n\temail = holder@example.invalid\n");
}

// git identity from the service's HOME only.
EnvChanges git_environment(const fdn::test::TempDir&) {
    EnvChanges env;
    // Git takes the author and committer variables over user.name and user.email, and GIT_DIR and
    // its kin would point it at another repository, as when the tests run from a git hook.
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL",
                             "EMAIL", "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR"})
        env[name] = std::nullopt;
    return env;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void; without a mount in the
// reply the id comes back empty and the failure is already recorded.
std::string mount(ServiceProcess& svc, const fdn::test::TempDir& tmp) {
    auto r = post(svc, "/api/workspace/mounts", json::Value::object().set("path", (tmp / "repo").string()));
    EXPECT_EQ(r.status, 200) << r.body;
    const json::Value body = body_of(r);
    const json::Value* m = body.find("mount");
    return m ? text_or_empty(*m, "mountId") : std::string();
}

// Returns the reply unchecked, since the same call serves as the request that gets killed and as
// the one take_lease requires to succeed.
HttpReply grant_lease(ServiceProcess& svc, const std::string& mount_id) {
    return post(svc, "/api/workspace/mounts/" + mount_id + "/leases", json::Value::object().set("mode", "worktree"));
}

// A failed ASSERT here leaves only this function: the caller goes on, with the lease fields of w
// as they were.
void take_lease(ServiceProcess& svc, World& w) {
    auto r = grant_lease(svc, w.mount_id);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value lease = *body_of(r).find("lease");
    w.lease_id = text_or_empty(lease, "leaseId");
    w.lease_folder = text_or_empty(lease, "isolatedPath");
}

// Sends the same graphCheckpointId each time, so a retry is the very request that was killed.
HttpReply checkpoint(ServiceProcess& svc, const World& w) {
    return post(svc, "/api/workspace/leases/" + w.lease_id + "/checkpoint",
                json::Value::object().set("graphCheckpointId", "g1"));
}

// The mount state as the restarted service keeps it on disk.
json::Value mount_state(const fdn::test::TempDir& tmp) {
    // A file that can't be read becomes empty text, which is not JSON, so a missing state and a
    // torn one fail the same expectation.
    auto state = json::parse_value(fdn::read_file((tmp / "state/state/workspace-mounts.json").string()).value_or(""));
    EXPECT_TRUE(state) << "the mount state does not read";
    return state ? *state : json::Value::object();
}

// The state must hold a "leases" array. The result points into that state, so a caller that reads
// the record has to keep the state in a variable; null means no such lease.
const json::Value* lease_record(const json::Value& state, const std::string& lease_id) {
    for (const auto& lease : state.find("leases")->as_array())
        if (text_or_empty(lease, "leaseId") == lease_id) return &lease;
    return nullptr;
}

// Empty output means nothing modified, staged or untracked, ignored files aside.
std::string status_of(const fs::path& folder) { return git(folder, "status --porcelain"); }

TEST(WorkspaceCrashSteps, LeaseGrantIsRecordedWithItsWorktreeOrNotAtAll) {
    // Each callback keeps its own copy of its lambda, so the world is held by shared pointer: what
    // setup stores is then seen by the request and the check.
    auto w = std::make_shared<World>();
    crash_at_every_step({
        .prepare = prepare_repo,
        .environment = git_environment,
        .setup = [w](const fdn::test::TempDir& tmp, ServiceProcess& svc) { w->mount_id = mount(svc, tmp); },
        .request = [w](const fdn::test::TempDir&, ServiceProcess& svc) { return grant_lease(svc, w->mount_id); },
        .check_after_kill =
            [w](const fdn::test::TempDir& tmp, ServiceProcess& svc, const CrashStep&) {
                const json::Value state = mount_state(tmp);
                // The mount was acknowledged during setup, before the kill, so it must still be
                // there, and once only.
                ASSERT_EQ(state.find("mounts")->as_array().size(), 1u);
                // No recorded lease is a valid outcome of a killed grant; a recorded one must have
                // a working folder on its own branch.
                for (const auto& lease : state.find("leases")->as_array()) {
                    const fs::path folder = text_or_empty(lease, "isolatedPath");
                    // For a lease "abc" git must print "rediru/abc"; a detached checkout would
                    // print "HEAD" and fail.
                    EXPECT_EQ(trimmed(git(folder, "rev-parse --abbrev-ref HEAD")),
                              "rediru/" + text_or_empty(lease, "leaseId"));
                }
                // A copy takes the new lease's values, leaving the shared world as setup made it.
                World again = *w;
                take_lease(svc, again);
                EXPECT_TRUE(lease_record(mount_state(tmp), again.lease_id));
            },
    });
}

TEST(WorkspaceCrashSteps, CheckpointCommitsTheWorkAndRecordsItOnRetry) {
    auto w = std::make_shared<World>();
    crash_at_every_step({
        .prepare = prepare_repo,
        .environment = git_environment,
        .setup =
            [w](const fdn::test::TempDir& tmp, ServiceProcess& svc) {
                w->mount_id = mount(svc, tmp);
                take_lease(svc, *w);
                write_file(w->lease_folder / "work.txt", "the lease's work\n");
            },
        .request = [w](const fdn::test::TempDir&, ServiceProcess& svc) { return checkpoint(svc, *w); },
        .check_after_kill =
            [w](const fdn::test::TempDir& tmp, ServiceProcess& svc, const CrashStep&) {
                // The work is in the folder, committed or not.
                EXPECT_EQ(read_file(w->lease_folder / "work.txt"), "the lease's work\n");
                ASSERT_TRUE(lease_record(mount_state(tmp), w->lease_id)) << "the lease is lost";
                const HttpReply again = checkpoint(svc, *w);
                ASSERT_EQ(again.status, 200) << again.body;
                // Read after the retry, because the commit may come from the killed request or
                // from this one; either way the record has to name it.
                const std::string head = head_of(w->lease_folder);
                EXPECT_EQ(status_of(w->lease_folder), "");
                // Reads the file from the commit, as the copy in the folder would look the same
                // without one.
                EXPECT_EQ(trimmed(git(w->lease_folder, "show HEAD:work.txt")), "the lease's work");
                const json::Value state = mount_state(tmp);
                const json::Value* recorded = lease_record(state, w->lease_id);
                ASSERT_TRUE(recorded && recorded->find("checkpoint"));
                EXPECT_EQ(text_or_empty(*recorded->find("checkpoint"), "workspaceRevision"), head);
            },
    });
}

TEST(WorkspaceCrashSteps, RollbackReachesTheCheckpointOnRetry) {
    auto w = std::make_shared<World>();
    crash_at_every_step({
        .prepare = prepare_repo,
        .environment = git_environment,
        .setup =
            [w](const fdn::test::TempDir& tmp, ServiceProcess& svc) {
                w->mount_id = mount(svc, tmp);
                take_lease(svc, *w);
                write_file(w->lease_folder / "work.txt", "kept\n");
                ASSERT_EQ(checkpoint(svc, *w).status, 200);
                w->checkpoint = head_of(w->lease_folder);
                write_file(w->lease_folder / "work.txt", "dropped\n");
                write_file(w->lease_folder / "stray.txt", "dropped\n");
            },
        .request =
            [w](const fdn::test::TempDir&, ServiceProcess& svc) {
                return post(svc, "/api/workspace/leases/" + w->lease_id + "/rollback", json::Value::object());
            },
        .check_after_kill =
            [w](const fdn::test::TempDir&, ServiceProcess& svc, const CrashStep&) {
                // Undone work was never acknowledged; the checkpoint itself is never touched.
                EXPECT_EQ(head_of(w->lease_folder), w->checkpoint);
                // The retry must succeed whether the killed rollback had done nothing, part of its
                // work or all of it.
                const HttpReply again =
                    post(svc, "/api/workspace/leases/" + w->lease_id + "/rollback", json::Value::object());
                ASSERT_EQ(again.status, 200) << again.body;
                EXPECT_EQ(head_of(w->lease_folder), w->checkpoint);
                EXPECT_EQ(status_of(w->lease_folder), "");
                EXPECT_EQ(read_file(w->lease_folder / "work.txt"), "kept\n");
            },
    });
}

// Merges name their integration branch by the second; a retry waits for a new second.
void wait_for_next_second() {
    // From 12:00:05.300 this sleeps until 12:00:06.020; the extra 20 ms puts the wake-up clear of
    // the boundary.
    const auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(20));
}

TEST(WorkspaceCrashSteps, MergeKeepsTheLeaseWorkAndGoesThroughOnRetry) {
    auto w = std::make_shared<World>();
    // Holds the second lease on the same mount.
    auto second = std::make_shared<World>();
    crash_at_every_step({
        .prepare = prepare_repo,
        .environment = git_environment,
        .setup =
            [w, second](const fdn::test::TempDir& tmp, ServiceProcess& svc) {
                w->mount_id = second->mount_id = mount(svc, tmp);
                take_lease(svc, *w);
                take_lease(svc, *second);
                // The leases add different files, so the merge has no conflict, and leave them
                // uncommitted, so it must pick up work that no checkpoint has saved.
                write_file(w->lease_folder / "one.txt", "one\n");
                write_file(second->lease_folder / "two.txt", "two\n");
            },
        .request =
            [w, second](const fdn::test::TempDir&, ServiceProcess& svc) {
                return post(svc, "/api/workspace/mounts/" + w->mount_id + "/merge",
                            json::Value::object().set("leaseIds", json::Array{w->lease_id, second->lease_id}));
            },
        .check_after_kill =
            [w, second](const fdn::test::TempDir& tmp, ServiceProcess& svc, const CrashStep&) {
                // The user's checkout is never touched; each lease's work is in its folder.
                EXPECT_EQ(status_of(tmp / "repo"), "");
                EXPECT_EQ(read_file(w->lease_folder / "one.txt"), "one\n");
                EXPECT_EQ(read_file(second->lease_folder / "two.txt"), "two\n");
                // The killed merge may already have created its branch, and a retry within the
                // same second would ask for that name again.
                wait_for_next_second();
                const HttpReply again =
                    post(svc, "/api/workspace/mounts/" + w->mount_id + "/merge",
                         json::Value::object().set("leaseIds", json::Array{w->lease_id, second->lease_id}));
                ASSERT_EQ(again.status, 200) << again.body;
                // The merged result is in a worktree named by the reply, apart from the user's
                // checkout; finding both files there shows that both leases were merged.
                const fs::path checkout = text_or_empty(body_of(again), "integrationWorktree");
                EXPECT_EQ(read_file(checkout / "one.txt"), "one\n");
                EXPECT_EQ(read_file(checkout / "two.txt"), "two\n");
            },
    });
}

}  // namespace
