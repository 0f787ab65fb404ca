// The capability twins of the merge, checkpoint, diff and rollback routes, served in-process through
// the route table with the verified context that the gate would hand them and a re-check double:
// every refusal of the physical-lease checks, each point where a re-check refusal stops a write,
// and a git that cannot be started.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "foundation/json.hpp"
#include "service_core/support_readers.hpp"
#include "support/git_fixture.hpp"
#include "support/json_replies.hpp"
#include "support/seams.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

using namespace rediru;
using namespace rediru::testing;
namespace fs = std::filesystem;
namespace json = fdn::json;

namespace {

struct Reply {
    int status = 0;
    std::string body;
};

std::string capability_body(const std::string& code, const std::string& message) {
    return json::to_compact(json::Value::object()
                                .set("error", json::Value::object().set("code", code).set("message", message))
                                .set("ok", false));
}

// The holder that lease() sends unless a test passes another. Its tenant, project, task and
// workspace repeat the values in signed_scope(); change one side alone and the leases no longer
// belong to the signed scope, so requests meant to pass are refused as invalid.
const json::Value kScopeHolder = json::Value::object()
                                     .set("product", "rovoze")
                                     .set("tenantId", "t1")
                                     .set("projectId", "p1")
                                     .set("taskId", "k1")
                                     .set("workspaceId", "w1");

// The part shared by signed_lease() and signed_set(). The expiry lies in 2999 so that time plays
// no part. The checkpoint action also stays in place for rollback and diff requests, which still
// succeed with it.
VerifiedCapabilityContext signed_scope() {
    VerifiedCapabilityContext c;
    c.action = "rediru.workspace_checkpoint";
    c.scope.tenant_id = "t1";
    c.scope.project_id = "p1";
    c.scope.task_id = "k1";
    c.scope.workspace_id = "w1";
    c.expires_at = "2999-01-01T00:00:00Z";
    return c;
}

// A capability that binds one physical lease at `epoch`.
VerifiedCapabilityContext signed_lease(const std::string& lease_id, std::uint64_t epoch = 1) {
    VerifiedCapabilityContext c = signed_scope();
    c.authority_kind = capability::AuthorityKind::PhysicalLease;
    c.workspace_lease_id = lease_id;
    // A newly granted lease is matched by epoch 1, the default. Tests sign 0 for an authority
    // older than the lease and 2 for a lease that has been released.
    c.fencing_epoch = epoch;
    return c;
}

// A capability that binds a lease set, in the order given.
VerifiedCapabilityContext signed_set(const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
    VerifiedCapabilityContext c = signed_scope();
    c.action = "rediru.workspace_merge";
    c.authority_kind = capability::AuthorityKind::LeaseSet;
    for (const auto& [id, epoch] : entries) c.leases.push_back({id, epoch});
    return c;
}

// Each test gets its own repository, service state and route table. Capabilities are attached to
// the request directly, so the routes' own comparison of signed values with the live lease is what
// gets tested. Keep the member order: env needs tmp, faulty_git needs env, ctx needs both and
// routes needs ctx. C++ initialises members in order of declaration and destroys them in reverse,
// so the folder goes last.
class CapabilityBinding : public ::testing::Test {
protected:
    fdn::test::TempDir tmp;
    // Checkpoints and merges create commits, for which git needs an author and a committer. HOME
    // points below tmp, so git looks there for .gitconfig instead of in the developer's real home.
    std::shared_ptr<const Environment> env = test_environment({{"HOME", (tmp / "home").string()},
                                                               {"GIT_AUTHOR_NAME", "Lease Holder"},
                                                               {"GIT_AUTHOR_EMAIL", "holder@example.invalid"},
                                                               {"GIT_COMMITTER_NAME", "Lease Holder"},
                                                               {"GIT_COMMITTER_EMAIL", "holder@example.invalid"}});
    // Kept as a member so that a test can make git refuse to start after its set-up has used it
    // normally.
    std::shared_ptr<FaultyGit> faulty_git = std::make_shared<FaultyGit>(system_git(env));
    std::shared_ptr<WorkspaceContext> ctx = workspace_context((tmp / "base").string(), env, nullptr, faulty_git);
    fdn::http::Router routes = workspace_router(ctx);
    std::shared_ptr<RecheckDouble> recheck;
    std::string head = make_repo(tmp / "repo");
    std::string repo;

    void SetUp() override {
        use_recheck(std::make_shared<RecheckDouble>());
        repo = mount(tmp / "repo");
    }
    void use_recheck(std::shared_ptr<RecheckDouble> r) {
        // The test and the context share one double: recheck keeps a copy for reading the call
        // count before r is moved into the context. A new double starts counting from zero.
        recheck = r;
        ctx->recheck = std::move(r);
    }

    Reply send(const std::string& method, const std::string& target, const std::string& body = "",
               const VerifiedCapabilityContext* capability = nullptr) {
        fdn::http::Headers headers;
        headers.add("Content-Type", "application/json");
        auto req = fdn::http::Request::make(method, target, headers, body);
        if (capability) req.set_extension(*capability);
        auto res = fdn::http::handle_blocking(routes, req);
        return {res.status, res.body};
    }

    std::string mount(const fs::path& folder) {
        auto r = send("POST", "/api/workspace/mounts",
                      json::to_compact(json::Value::object().set("path", folder.string())));
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse_value(r.body)->find("mount")->find("mountId")->as_string();
    }

    struct Granted {
        std::string id;
        fs::path folder;
    };
    Granted lease(const std::string& mount_id, const std::string& mode, const json::Value& holder = kScopeHolder) {
        auto r = send("POST", "/api/workspace/mounts/" + mount_id + "/leases",
                      json::to_compact(json::Value::object().set("mode", mode).set("holder", holder)));
        EXPECT_EQ(r.status, 200) << r.body;
        // Copied out of the parse result, because l and folder refer into it until the return.
        const json::Value body = *json::parse_value(r.body);
        const json::Value& l = *body.find("lease");
        const json::Value* folder = l.find("isolatedPath");
        return {l.find("leaseId")->as_string(), folder ? fs::path(folder->as_string()) : fs::path()};
    }

    // The live state between two requests, when nothing holds its lock.
    MountState& live() {
        // try_lock turns a lock still held into an abort instead of a hang. The guard ends with
        // this function, so the returned reference is used without the lock; that works only
        // because send() blocks until the reply and no other request is running.
        auto held = ctx->mounts.try_lock();
        if (!held) std::abort();
        return **held;
    }

    Reply checkpoint(const std::string& id, const VerifiedCapabilityContext* c) {
        return send("POST", "/api/workspace/leases/" + id + "/checkpoint", R"({"graphCheckpointId":"g"})", c);
    }
    Reply rollback(const std::string& id, const std::string& body, const VerifiedCapabilityContext* c) {
        return send("POST", "/api/workspace/leases/" + id + "/rollback", body, c);
    }
    Reply merge(const std::string& mount_id, const std::vector<std::string>& ids, const VerifiedCapabilityContext* c) {
        json::Value list = json::Value::array();
        for (const auto& id : ids) list.push(id);
        return send("POST", "/api/workspace/mounts/" + mount_id + "/merge",
                    json::to_compact(json::Value::object().set("leaseIds", std::move(list))), c);
    }
    Reply diff(const std::string& id, const std::string& query, const VerifiedCapabilityContext* c) {
        return send("GET", "/api/workspace/leases/" + id + "/diff" + query, "", c);
    }
};

// The leases are made first, then three are spoiled: one is released, one left releasing and one
// expired. Each row then sends a request that must be refused. Because a refusal leaves no trace,
// the rows can share these leases, and the checks after the loop cover all of them at once.
TEST_F(CapabilityBinding, EveryRefusalOfThePhysicalLeaseChecks) {
    fs::create_directories(tmp / "plain");
    const std::string plain = mount(tmp / "plain");
    Granted first = lease(repo, "worktree"), second = lease(repo, "worktree");
    // The order of the two ids is not known beforehand, so they are swapped if needed to make a
    // sort before b. Signed sets are expected in ascending order, which makes {a, b} the good
    // order and {b, a} the wrong one.
    if (second.id < first.id) std::swap(first, second);
    const std::string a = first.id, b = second.id;
    const std::string shared = lease(repo, "shared-read").id;
    const std::string copy = lease(repo, "copy").id;
    const std::string foreign = lease(repo, "worktree", json::Value()).id;  // {"product":"unknown"}
    const std::string releasing = lease(repo, "worktree").id;
    const std::string expired = lease(repo, "worktree").id;
    const std::string released = lease(repo, "worktree").id;
    ASSERT_EQ(send("POST", "/api/workspace/leases/" + released + "/release").status, 200);
    // Set by hand to reach a half-finished release and, with a date in 2000, an expiry that is
    // past whenever the test runs.
    find_lease(live(), releasing)->state = "releasing";
    find_lease(live(), expired)->expires_at = "2000-01-01T00:00:00+00:00";

    const std::string gone = "signed physical lease no longer exists";
    const std::string invalid =
        "physical lease state, epoch, holder, mount, or mode no longer matches signed authority";
    const std::string set_mismatch = "signed physical lease set does not exactly match merge leaseIds";
    const std::string set_invalid =
        "a merge lease state, epoch, holder, mount, or mode no longer matches signed authority";
    // Two merge rows show how strict the set check is: {b, a} is refused even though the request
    // lists the same order, and {a, a} is refused against a signed {a}, so repeats are not
    // collapsed. The released-lease rows expect 410, while the other signature refusals give 403.
    struct Case {
        std::string name;
        std::function<Reply()> act;
        int status;
        std::string body;
    } cases[] = {
        {"another lease than the signed one", [&] { auto c = signed_lease(b); return checkpoint(a, &c); }, 403,
         capability_body("CAPABILITY_PHYSICAL_LEASE_MISMATCH",
                         "signed physical lease does not match the operation lease")},
        {"a released lease", [&] { auto c = signed_lease(released, 2); return checkpoint(released, &c); }, 410,
         capability_body("CAPABILITY_PHYSICAL_LEASE_GONE", gone)},
        {"a lease left releasing",
         [&] { auto c = signed_lease(releasing); return rollback(releasing, R"({"toRevision":"HEAD"})", &c); }, 403,
         capability_body("CAPABILITY_PHYSICAL_LEASE_INVALID", invalid)},
        {"an expired lease", [&] { auto c = signed_lease(expired); return diff(expired, "", &c); }, 403,
         capability_body("CAPABILITY_PHYSICAL_LEASE_INVALID", invalid)},
        {"a lease of another holder", [&] { auto c = signed_lease(foreign); return checkpoint(foreign, &c); }, 403,
         capability_body("CAPABILITY_PHYSICAL_LEASE_INVALID", invalid)},
        {"a signed epoch older than the lease's", [&] { auto c = signed_lease(a, 0); return checkpoint(a, &c); },
         403, capability_body("CAPABILITY_PHYSICAL_LEASE_INVALID", invalid)},
        {"a shared-read lease at a checkpoint", [&] { auto c = signed_lease(shared); return checkpoint(shared, &c); },
         403, capability_body("CAPABILITY_PHYSICAL_LEASE_INVALID", invalid)},
        {"a copy lease at a rollback",
         [&] { auto c = signed_lease(copy); return rollback(copy, R"({"toRevision":"HEAD"})", &c); }, 403,
         capability_body("CAPABILITY_PHYSICAL_LEASE_INVALID", invalid)},
        {"a signed set listing B before A",
         [&] { auto c = signed_set({{b, 1}, {a, 1}}); return merge(repo, {b, a}, &c); }, 403,
         capability_body("CAPABILITY_PHYSICAL_LEASE_SET_MISMATCH", set_mismatch)},
        {"a merge naming one lease twice", [&] { auto c = signed_set({{a, 1}}); return merge(repo, {a, a}, &c); },
         403, capability_body("CAPABILITY_PHYSICAL_LEASE_SET_MISMATCH", set_mismatch)},
        {"a copy lease in the set",
         [&] {
             // Either id may sort first. Signing them in ascending order gets the request past the
             // exact-set check, so the refusal comes from the copy mode: if copy sorts before a
             // the set is {copy, a}, otherwise {a, copy}. The request's own order does not matter
             // here.
             auto ids = std::vector<std::string>{a, copy};
             std::sort(ids.begin(), ids.end());
             auto c = signed_set({{ids[0], 1}, {ids[1], 1}});
             return merge(repo, {copy, a}, &c);
         },
         403, capability_body("CAPABILITY_PHYSICAL_LEASE_SET_INVALID", set_invalid)},
        {"an older epoch in the set", [&] { auto c = signed_set({{a, 1}, {b, 0}}); return merge(repo, {b, a}, &c); },
         403, capability_body("CAPABILITY_PHYSICAL_LEASE_SET_INVALID", set_invalid)},
        {"a set on another mount", [&] { auto c = signed_set({{a, 1}}); return merge(plain, {a}, &c); }, 403,
         capability_body("CAPABILITY_PHYSICAL_LEASE_SET_INVALID", set_invalid)},
        {"a released lease in the set",
         [&] { auto c = signed_set({{released, 2}}); return merge(repo, {released}, &c); }, 410,
         capability_body("CAPABILITY_PHYSICAL_LEASE_GONE", "a signed merge lease no longer exists")},
        {"no lease ids, before any check", [&] { auto c = signed_set({}); return merge(repo, {}, &c); }, 400,
         plain_error("leaseIds required")},
    };
    const std::string state_before = json::to_compact(encode_workspace_lease(*find_lease(live(), a)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = c.act();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    // Refused before any git write, and before any re-check but the one a rollback makes before it
    // binds its lease.
    EXPECT_EQ(recheck->calls(), 2);
    EXPECT_EQ(head_of(first.folder), head);
    EXPECT_EQ(json::to_compact(encode_workspace_lease(*find_lease(live(), a))), state_before);
    EXPECT_TRUE(live().snapshots.empty());
    EXPECT_EQ(git(tmp / "repo", "branch --list 'rediru/merge_*'"), "");
}

// The counterpart of the refusals: matching signatures must pass. Checkpoint and rollback use the
// same capability, and the set signs epoch 1 again afterwards, so neither operation may move the
// lease to a new epoch.
TEST_F(CapabilityBinding, SignedRequestsThatStillHoldGoThrough) {
    Granted first = lease(repo, "worktree"), second = lease(repo, "worktree");
    if (second.id < first.id) std::swap(first, second);
    const std::string shared = lease(repo, "shared-read").id;
    write_file(first.folder / "one.txt", "1\n");
    write_file(second.folder / "two.txt", "2\n");

    auto c = signed_lease(first.id);
    EXPECT_EQ(checkpoint(first.id, &c).status, 200);
    EXPECT_EQ(recheck->calls(), 2);  // before the add and before the commit
    auto d = signed_lease(shared);
    EXPECT_EQ(diff(shared, "?base=HEAD", &d).status, 200);
    EXPECT_EQ(rollback(first.id, R"({"toRevision":"HEAD"})", &c).status, 200);
    auto set = signed_set({{first.id, 1}, {second.id, 1}});
    // The request lists the ids in the opposite order to the signed set. Only the signed set has
    // to be ascending, so this still matches.
    Reply merged = merge(repo, {second.id, first.id}, &set);
    ASSERT_EQ(merged.status, 200) << merged.body;
    EXPECT_TRUE(json::parse_value(merged.body)->find("ok")->as_bool());
}

// A re-check that turns to refusal at its N-th call stops the write there; what was done before stays
// done, and the refusal is the reply unchanged.
TEST_F(CapabilityBinding, ARecheckRefusalStopsEachWriteWhereItFalls) {
    struct Case {
        std::string name;
        int refuse_from;
        fdn::Error refusal;
        std::function<Reply()> act;
        std::function<void()> check;
    };
    Granted cp = lease(repo, "worktree"), rb = lease(repo, "worktree");
    Granted m1 = lease(repo, "worktree"), m2 = lease(repo, "worktree");
    if (m2.id < m1.id) std::swap(m1, m2);
    write_file(m1.folder / "m1.txt", "1\n");
    write_file(m2.folder / "m2.txt", "2\n");
    // Committed here so that each lease branch has a commit that the other lacks, and --contains
    // can tell whether m2 was merged.
    git(m1.folder, "add -A");
    git(m1.folder, "commit -qm m1");
    git(m2.folder, "add -A");
    git(m2.folder, "commit -qm m2");
    write_file(cp.folder / "new.txt", "n\n");
    // One tracked file is changed and one untracked file added. A hard reset restores the first
    // and leaves the second, so the two together show that the rollback stopped between its steps.
    write_file(rb.folder / "README.md", "spoiled\n");
    write_file(rb.folder / "junk.txt", "j\n");

    // The refusal number picks the point. A checkpoint asks before the add and before the commit,
    // so 2 leaves the file staged. A rollback asks before the reset and again before the clean, so
    // 2 leaves the untracked file. A merge asks for the third time just before m1 is merged, so 4
    // falls just before m2.
    Case cases[] = {
        {"checkpoint: between add and commit", 2,
         fdn::Error("capability was revoked before canonical apply", 403, "CAPABILITY_GRANT_REVOKED"),
         [&] { auto c = signed_lease(cp.id); return checkpoint(cp.id, &c); },
         [&] {
             EXPECT_EQ(git(cp.folder, "diff --cached --name-only"), "new.txt\n");  // staged
             EXPECT_EQ(head_of(cp.folder), head);                                  // not committed
             EXPECT_TRUE(live().snapshots.empty());
             EXPECT_FALSE(find_lease(live(), cp.id)->checkpoint);
         }},
        {"rollback: between reset and clean", 2,
         fdn::Error("capability expired before canonical apply", 410, "CAPABILITY_GRANT_EXPIRED"),
         [&] { auto c = signed_lease(rb.id); return rollback(rb.id, R"({"toRevision":"HEAD"})", &c); },
         [&] {
             EXPECT_EQ(read_file(rb.folder / "README.md"), "hello\n");  // reset
             EXPECT_TRUE(fs::exists(rb.folder / "junk.txt"));           // not cleaned
         }},
        // Calls: before the snapshots, before the integration checkout, before each merge.
        {"merge: before the second merge", 4,
         fdn::Error("workspace lease epoch changed before canonical apply", 403, "CAPABILITY_FENCING_EPOCH_STALE"),
         [&] { auto c = signed_set({{m1.id, 1}, {m2.id, 1}}); return merge(repo, {m1.id, m2.id}, &c); },
         [&] {
             const std::string branch =
                 trimmed(git(tmp / "repo", "branch --list --format='%(refname:short)' 'rediru/merge_*'"));
             // Stops this check if the branch is missing: with an empty name, git log would
             // describe the current HEAD instead.
             ASSERT_FALSE(branch.empty());
             EXPECT_EQ(trimmed(git(tmp / "repo", "log -1 --format=%s " + branch)), "rediru merge " + m1.id);
             // Prints the branch only if it contains the tip of m2's lease branch, so empty output
             // means m2 was not merged.
             EXPECT_EQ(git(tmp / "repo", "branch --list --contains rediru/" + m2.id + " " + branch), "");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_recheck(std::make_shared<RecheckDouble>(c.refuse_from, c.refusal));
        Reply r = c.act();
        EXPECT_EQ(r.status, c.refusal.status);
        EXPECT_EQ(r.body, capability_body(c.refusal.code, c.refusal.text));
        EXPECT_EQ(recheck->calls(), c.refuse_from);
        c.check();
    }
}

// No capability is passed, so the errors come in the plain form. The statuses differ: checkpoint
// answers 400, as for a target that is not git-backed, while diff, rollback and merge answer 500.
TEST_F(CapabilityBinding, AGitThatCannotStart) {
    const Granted wl = lease(repo, "worktree");
    // Only after the lease, since creating its worktree needs a git that starts.
    faulty_git->refuse_start = true;
    struct Case {
        std::string name;
        std::function<Reply()> act;
        int status;
        std::string error;
    } cases[] = {
        {"diff", [&] { return diff(wl.id, "", nullptr); }, 500, "git diff failed to spawn"},
        {"rollback", [&] { return rollback(wl.id, R"({"toRevision":"HEAD"})", nullptr); }, 500,
         "git reset failed: No such file or directory (os error 2)"},
        {"checkpoint", [&] { return checkpoint(wl.id, nullptr); }, 400,
         "checkpoint requires a git-backed lease target (worktree lease, or git mount)"},
        {"merge", [&] { return merge(repo, {wl.id}, nullptr); }, 500, "cannot create integration worktree"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = c.act();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, plain_error(c.error));
    }
}

}  // namespace
