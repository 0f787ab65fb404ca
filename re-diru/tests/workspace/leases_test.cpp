// The lease logic: grants, conflicts, isolation, release and sweep, on real folders and real git
// repositories, through the workspace routes in-process and the logic calls beneath them.
#include <gtest/gtest.h>

#include "foundation/time.hpp"
#include "service_core/support_readers.hpp"
#include "support/git_fixture.hpp"
#include "support/seams.hpp"
#include "support/temp_dir.hpp"
#include "workspace/git.hpp"
#include "workspace/state_file.hpp"
#include "workspace/workspace.hpp"

using namespace rediru;
using namespace rediru::testing;
namespace fs = std::filesystem;
namespace json = fdn::json;

namespace {

// A route's reply: its status and JSON body.
struct LeaseReply {
    // Zero is no valid HTTP status, so a reply that was never filled in cannot pass for an answer.
    unsigned status = 0;
    json::Value body;
};

// Each test gets its own temporary folder and context, and drives the routes in-process without a
// server. Members are initialised in declaration order, and each builds on those above: base needs
// tmp, ctx needs base and faulty_git, routes needs ctx. Reordering them would hand unbuilt members
// to workspace_context or workspace_router.
class Leases : public ::testing::Test {
protected:
    fdn::test::TempDir tmp;
    std::string base = (tmp / "base").string();
    // Wraps the system's git, so checkouts and branches are real until a test sets refuse_start.
    // The test keeps its own pointer because the same object is handed to ctx, which lets it
    // switch the failure on between two requests.
    std::shared_ptr<FaultyGit> faulty_git = std::make_shared<FaultyGit>(system_git(test_environment()));
    std::shared_ptr<WorkspaceContext> ctx = workspace_context(base, test_environment(), nullptr, faulty_git);
    fdn::http::Router routes = workspace_router(ctx);

    // Runs one request to its end on the calling thread, so state and files can be inspected as
    // soon as it returns. A non-null scope is attached as a request extension, which is how a test
    // presents a capability as already verified without signing anything.
    LeaseReply send(const std::string& method, const std::string& target, const std::optional<json::Value>& body = {},
               const VerifiedCapabilityContext* scope = nullptr) {
        fdn::http::Headers headers;
        headers.add("Content-Type", "application/json");
        auto req = fdn::http::Request::make(method, target, headers, body ? json::to_compact(*body) : "");
        if (scope) req.set_extension(*scope);
        auto res = fdn::http::handle_blocking(routes, req);
        auto parsed = json::parse_value(res.body);
        EXPECT_TRUE(parsed) << res.status << " " << res.body;
        // A body that is not JSON has already been recorded as a failure above. The default value
        // only lets the helper return, so that the test can report its own checks too.
        return {static_cast<unsigned>(res.status), parsed ? *parsed : json::Value()};
    }

    // Registers a folder and returns the id that all lease routes need. The folder must exist
    // beforehand, which is why the tests create it first.
    std::string mount(const fs::path& folder) {
        auto reply = send("POST", "/api/workspace/mounts", json::Value::object().set("path", folder.string()));
        EXPECT_EQ(reply.status, 200u) << json::to_compact(reply.body);
        return reply.body.find("mount")->find("mountId")->as_string();
    }

    // Optional members are left out when the test gives none, not sent as empty values. This keeps
    // "no fromRevision" distinct from an empty fromRevision, which the worktree test relies on.
    static json::Value lease_body(const std::string& mode, json::Value holder = {},
                                  std::optional<std::string> from_revision = std::nullopt,
                                  std::optional<std::string> from_snapshot = std::nullopt,
                                  std::optional<std::uint64_t> ttl = std::nullopt) {
        json::Value body = json::Value::object().set("mode", mode).set("holder", std::move(holder));
        if (ttl) body.set("ttlMs", *ttl);
        if (from_revision) body.set("fromRevision", *from_revision);
        if (from_snapshot) body.set("fromSnapshotId", *from_snapshot);
        return body;
    }

    LeaseReply lease(const std::string& mount_id, const std::string& mode, json::Value holder = {},
                std::optional<std::string> from_revision = std::nullopt,
                std::optional<std::string> from_snapshot = std::nullopt,
                std::optional<std::uint64_t> ttl = std::nullopt) {
        return send("POST", "/api/workspace/mounts/" + mount_id + "/leases",
                    lease_body(mode, std::move(holder), std::move(from_revision), std::move(from_snapshot), ttl));
    }
    LeaseReply release(const std::string& lease_id) { return send("POST", "/api/workspace/leases/" + lease_id + "/release"); }
    LeaseReply list() { return send("GET", "/api/workspace/mounts"); }

    // Only for granted replies: a refusal has no lease member to read, so callers check for status
    // 200 first.
    static std::string lease_id(const LeaseReply& r) {
        return r.body.find("lease")->find("leaseId")->as_string();
    }
    // Most refusals carry the error as a plain string. When it is anything else, such as the
    // object with code and message, or when the reply succeeded, the whole body is returned so
    // that a failed comparison shows what came back.
    static std::string error_of(const LeaseReply& r) {
        const json::Value* e = r.body.find("error");
        return e && e->is_string() ? e->as_string() : json::to_compact(r.body);
    }

    // The live state between two requests, when nothing holds its lock.
    MountState& live() {
        // Tries the lock instead of waiting, so a request that left it held shows up as a failure
        // and not as a hang. The guard ends with this function, so the returned reference is used
        // without the lock. That works only because these tests run no request at the same time.
        auto held = ctx->mounts.try_lock();
        if (!held) {
            ADD_FAILURE() << "the mount-state lock is held between requests";
            // The function returns a reference and there is no state to refer to, so the test
            // cannot simply go on after the recorded failure.
            std::abort();
        }
        return **held;
    }

    // Reads the state back from disk. Comparing it with live() shows whether a change was saved or
    // only made in memory.
    MountState file_state() {
        auto loaded = load_mount_state(*ctx);
        EXPECT_TRUE(loaded) << loaded.error().text;
        return loaded ? *loaded : MountState{};
    }
};

// Takes two leases on one mount for each row. A conflict needs both to be write modes and at least
// one of them exclusive: two shared-write leases coexist, while exclusive-write and shared-write
// clash in either order. Readers and copies stand beside an exclusive writer.
TEST_F(Leases, WriterConflictsFollowTheModeTable) {
    fs::create_directories(tmp / "plain");
    const std::string id = mount(tmp / "plain");
    struct Case {
        std::string held;
        std::string wanted;
        unsigned status;
    } cases[] = {
        {"shared-read", "exclusive-write", 200},  {"shared-write", "exclusive-write", 409},
        {"exclusive-write", "exclusive-write", 409}, {"shared-write", "shared-write", 200},
        {"exclusive-write", "shared-write", 409}, {"exclusive-write", "shared-read", 200},
        {"exclusive-write", "copy", 200},         {"copy", "exclusive-write", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held + " then " + c.wanted);
        // Drops the leases of the row before. Otherwise the exclusive-write granted in the first
        // row would refuse the shared-write that the second row takes as its starting point.
        live().leases.clear();
        // The holder is a bare string here and so has no product to name, which is why the
        // conflict text below ends in "(holder: ?)".
        auto held = lease(id, c.held, json::Value("holder-text"));
        ASSERT_EQ(held.status, 200u) << error_of(held);
        auto wanted = lease(id, c.wanted);
        EXPECT_EQ(wanted.status, c.status) << error_of(wanted);
        if (c.status == 409) {
            EXPECT_EQ(error_of(wanted), "WORKSPACE_WRITER_CONFLICT: canonicalRoot already has " + c.held +
                                            " writer " + lease_id(held) + " (holder: ?)");
        }
    }
}

TEST_F(Leases, ConflictNamesTheHolderProduct) {
    fs::create_directories(tmp / "plain");
    const std::string id = mount(tmp / "plain");
    auto held = lease(id, "exclusive-write");
    ASSERT_EQ(held.status, 200u);
    // A request without a usable holder is stored with the product "unknown", so the conflict
    // below names "unknown" where a text holder gave "?".
    EXPECT_EQ(json::to_compact(*held.body.find("lease")->find("holder")), R"({"product":"unknown"})");
    auto wanted = lease(id, "shared-write");
    EXPECT_EQ(error_of(wanted), "WORKSPACE_WRITER_CONFLICT: canonicalRoot already has exclusive-write writer " +
                                    lease_id(held) + " (holder: unknown)");
}

// Several rows break more than one rule at once, so the error text shows which check comes first.
// An unknown mount is reported before a missing snapshot, a missing or foreign snapshot before the
// wrong mode. Changing the order of the checks changes what clients see.
TEST_F(Leases, RefusalsComeInTheirOrder) {
    fs::create_directories(tmp / "plain");
    make_repo(tmp / "repo");
    const std::string plain = mount(tmp / "plain");
    const std::string repo = mount(tmp / "repo");
    // Placed straight into the live state, owned by the repo mount. The same id then serves two
    // rows: asked for on the plain mount it is foreign, and asked for on its own mount it gets
    // past that check and fails on mode=copy.
    live().snapshots.push_back(
        WorkspaceSnapshot{"lw.engine.workspace-snapshot.v1", "snap_other", repo, "abc", {}, {}, {}, "x"});
    struct Case {
        std::string name;
        std::string mount_id;
        std::string mode;
        // The row with "--orphan" covers a revision that git would take as an option on its
        // command line. It is refused by its leading dash, before any worktree folder is made.
        std::optional<std::string> from_revision;
        std::optional<std::string> from_snapshot;
        unsigned status;
        std::string error;
    } cases[] = {
        {"bad mode", plain, "Worktree", {}, {}, 400,
         R"(mode must be one of ["shared-read", "exclusive-write", "shared-write", "worktree", "copy"])"},
        {"unknown mount before bad snapshot", "wsm_nope", "copy", {}, "snap_x", 404,
         "unknown mountId wsm_nope (WORKSPACE_ROOT_NOT_FOUND)"},
        {"snapshot missing", plain, "copy", {}, "snap_x", 404, "snapshot snap_x not found"},
        {"snapshot of another mount", plain, "copy", {}, "snap_other", 400,
         "snapshot snap_other belongs to a different mount"},
        {"snapshot with copy", repo, "copy", {}, "snap_other", 400,
         "fromRevision/fromSnapshotId requires mode=worktree"},
        {"revision with shared-read", repo, "shared-read", "HEAD", {}, 400,
         "fromRevision/fromSnapshotId requires mode=worktree"},
        {"worktree of a plain folder", plain, "worktree", {}, {}, 400,
         "WORKSPACE_MODE_UNSUPPORTED: worktree requires a git root (use copy)"},
        {"revision read as an option", repo, "worktree", "--orphan", {}, 400,
         "fromRevision/fromSnapshotId must not begin with \"-\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = lease(c.mount_id, c.mode, {}, c.from_revision, c.from_snapshot);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(error_of(r), c.error);
        // Checked after every row, so a refusal that had already recorded its lease is pinned to
        // the row that caused it.
        EXPECT_TRUE(live().leases.empty());
    }
    // The parent folder of all checkouts was never created, so every refusal came before work on
    // disk began.
    EXPECT_FALSE(fs::exists(tmp / "base/state/worktrees"));
}

// A ttlMs under 1000 is raised to 1000, so 0 and 999 both give one second, while 1001 is kept as
// it is. Without a ttlMs the lease runs for 3,600,000 ms, which is one hour.
TEST_F(Leases, LeaseTimeHasAFloorAndADefault) {
    fs::create_directories(tmp / "plain");
    const std::string id = mount(tmp / "plain");
    struct Case {
        std::optional<std::uint64_t> ttl;
        std::int64_t expect_ms;
    } cases[] = {{0, 1000}, {999, 1000}, {1001, 1001}, {std::nullopt, 3'600'000}};
    for (const auto& c : cases) {
        // The grant reads the clock somewhere between these two readings, so the expiry is checked
        // against a window and not an exact time.
        const auto before = fdn::now();
        auto r = lease(id, "shared-read", {}, {}, {}, c.ttl);
        const auto after = fdn::now();
        ASSERT_EQ(r.status, 200u);
        auto expires = fdn::parse_rfc3339(r.body.find("lease")->find("expiresAt")->as_string());
        ASSERT_TRUE(expires);
        // The lower bound gives way by 1 ms. For a ttl of 1001 the expiry must therefore lie
        // between before + 1000 ms and after + 1001 ms.
        EXPECT_GE(expires->instant, before + std::chrono::milliseconds(c.expect_ms) - std::chrono::milliseconds(1));
        EXPECT_LE(expires->instant, after + std::chrono::milliseconds(c.expect_ms));
        // Pins the written form of UTC as a numeric offset; a "Z" would mean the same instant but
        // change the saved and returned text.
        EXPECT_TRUE(r.body.find("lease")->find("expiresAt")->as_string().ends_with("+00:00"));
    }
    // The largest 64-bit unsigned value cannot be added to the present time. It has to be refused
    // as a bad request, not wrapped round into an expiry that lies in the past.
    auto huge = lease(id, "shared-read", {}, {}, {}, std::uint64_t{18446744073709551615ull});
    EXPECT_EQ(huge.status, 400u);
    EXPECT_EQ(error_of(huge), "ttlMs is too large");
}

// With a capability attached, the holder must repeat the four ids of the scope. A product may be
// added, but another member such as accountId is refused, and so is leaving the holder out.
TEST_F(Leases, CapabilityHolderMustEqualTheSignedScope) {
    fs::create_directories(tmp / "plain");
    const std::string id = mount(tmp / "plain");
    const VerifiedCapabilityContext scope{
        .scope = {.tenant_id = "t1", .project_id = "p1", .task_id = "k1", .workspace_id = "w1"}};
    // The ids are listed in a different order than in the scope, since members are matched by
    // name. The reply then gives them in name order.
    auto holder = json::parse_value(R"({"workspaceId":"w1","taskId":"k1","tenantId":"t1","projectId":"p1","product":"rovoze"})");
    ASSERT_TRUE(holder);
    auto ok = send("POST", "/api/workspace/mounts/" + id + "/leases", lease_body("copy", *holder), &scope);
    EXPECT_EQ(ok.status, 200u) << error_of(ok);
    EXPECT_EQ(json::to_compact(*ok.body.find("lease")->find("holder")),
              R"({"product":"rovoze","projectId":"p1","taskId":"k1","tenantId":"t1","workspaceId":"w1"})");

    json::Value extra = *holder;
    extra.set("accountId", "a1");
    // The mount does not exist either, yet the answer is 403 and not 404: the holder is compared
    // before the mount is looked up, so a caller with the wrong holder does not learn which mounts
    // exist.
    auto refused = send("POST", "/api/workspace/mounts/wsm_missing/leases", lease_body("copy", extra), &scope);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(json::to_compact(refused.body),
              R"({"error":{"code":"CAPABILITY_LEASE_HOLDER_MISMATCH","message":"Rovoze lease holder must exactly match signed capability scope"},"ok":false})");
    // The same body without a scope would be granted with an "unknown" holder. Under a capability,
    // an absent holder counts as a mismatch.
    auto absent = send("POST", "/api/workspace/mounts/" + id + "/leases", lease_body("copy"), &scope);
    EXPECT_EQ(absent.status, 403u);
}

TEST_F(Leases, WorktreeLeaseGetsItsCheckoutOnItsOwnBranch) {
    const std::string head = make_repo(tmp / "repo");
    const std::string id = mount(tmp / "repo");
    auto r = lease(id, "worktree");
    ASSERT_EQ(r.status, 200u) << error_of(r);
    // This refers into r.body, so r must stay alive and unchanged while l is used.
    const json::Value& l = *r.body.find("lease");
    const std::string lid = lease_id(r);
    EXPECT_EQ(lid.size(), 38u);
    // The lease id names both the checkout folder and the branch rediru/<id>, so two worktree
    // leases on one repository never share either.
    EXPECT_EQ(l.find("isolatedPath")->as_string(), base + "/state/worktrees/" + lid);
    EXPECT_EQ(l.find("baseRevision")->as_string(), head);
    EXPECT_TRUE(fs::exists(fs::path(base) / "state/worktrees" / lid / "README.md"));
    // With --verify -q, rev-parse prints the commit when the ref exists and nothing when it does
    // not, so any output proves that the branch is there.
    EXPECT_FALSE(git(tmp / "repo", "rev-parse --verify -q refs/heads/rediru/" + lid).empty());

    auto from = lease(id, "worktree", {}, std::string(head));
    ASSERT_EQ(from.status, 200u);
    EXPECT_EQ(from.body.find("lease")->find("baseRevision")->as_string(), head);

    // An empty string is a revision that was given, so it does not fall back to HEAD as an absent
    // one does. It reaches git, and git's own message comes back in the 500 reply.
    auto empty = lease(id, "worktree", {}, std::string());
    EXPECT_EQ(empty.status, 500u);
    EXPECT_TRUE(error_of(empty).starts_with("git worktree add failed: ")) << error_of(empty);
    EXPECT_NE(error_of(empty).find("fatal: not a valid object name"), std::string::npos);
    // Two worktrees were granted and the third failed. Neither memory nor the file may keep a
    // record of the failed one, since it has no checkout behind it.
    EXPECT_EQ(live().leases.size(), 2u);
    EXPECT_EQ(file_state().leases.size(), 2u);
}

TEST_F(Leases, CopyLeaseCopiesTheFolderButRefusesLinks) {
    const std::string head = make_repo(tmp / "repo");
    fs::create_directories(tmp / "plain/sub");
    write_file(tmp / "plain/sub/f.txt", "f");
    const std::string repo = mount(tmp / "repo");
    const std::string plain = mount(tmp / "plain");

    auto copy = lease(repo, "copy");
    ASSERT_EQ(copy.status, 200u) << error_of(copy);
    EXPECT_EQ(copy.body.find("lease")->find("baseRevision")->as_string(), head);
    auto plain_copy = lease(plain, "copy");
    ASSERT_EQ(plain_copy.status, 200u);
    // The copy of a git folder records the commit it was taken from. A plain folder has none, and
    // the member is then missing from the reply, not null.
    EXPECT_EQ(plain_copy.body.find("lease")->find("baseRevision"), nullptr);
    EXPECT_EQ(read_file(fs::path(base) / "state/worktrees" / lease_id(plain_copy) / "sub/f.txt"), "f");

    // Made only after the first copy of this folder succeeded, so the link alone accounts for the
    // different outcome.
    fs::create_symlink("f.txt", tmp / "plain/sub/link");
    auto linked = lease(plain, "copy");
    EXPECT_EQ(linked.status, 500u);
    // One link deep in the tree fails the whole copy, and the message names the link itself and
    // not the file it points to.
    EXPECT_EQ(error_of(linked),
              "copy isolation does not support this Windows entry type: " + (tmp / "plain/sub/link").string());
    EXPECT_EQ(live().leases.size(), 2u);
}

TEST_F(Leases, CopyOfAFolderHoldingTheStateRootSkipsItsOwnDestination) {
    fs::create_directories(tmp / "plain");
    write_file(tmp / "plain/f.txt", "f");
    // Moves the state root inside the folder to be copied, so the destination
    // plain/.base/state/worktrees/<id> lies within its own source. A copy that did not leave it
    // out would go on into the files it is writing.
    base = (tmp / "plain/.base").string();
    // The context was built with the earlier root, so changing the fixture's base alone would not
    // move anything. This must come before the mount, so that the mount and the lease use the same
    // root.
    ctx->base_root = base;
    const std::string id = mount(tmp / "plain");
    auto r = lease(id, "copy");
    ASSERT_EQ(r.status, 200u) << error_of(r);
    const fs::path dest = fs::path(base) / "state/worktrees" / lease_id(r);
    EXPECT_TRUE(fs::exists(dest / "f.txt"));
    EXPECT_FALSE(fs::exists(dest / ".base/state/worktrees" / lease_id(r)));
}

// The stale lease lies on a different mount from the one being asked for, which shows that the
// block covers the whole service and not one folder.
TEST_F(Leases, StaleLeaseBlocksEveryGrantUntilReleased) {
    fs::create_directories(tmp / "plain");
    fs::create_directories(tmp / "other");
    const std::string id = mount(tmp / "plain");
    const std::string other = mount(tmp / "other");
    auto first = lease(other, "shared-read");
    ASSERT_EQ(first.status, 200u);
    // Expires the lease without waiting. Only the live state is changed, which the next request
    // works from.
    live().leases.front().expires_at = "2000-01-01T00:00:00+00:00";
    // Even worktree on a plain folder answers 503 here, though it would be 400 otherwise, so the
    // stale check comes before the check for a git root. The grant does not clear the stale lease
    // itself.
    for (std::string mode : {"shared-read", "exclusive-write", "shared-write", "worktree", "copy"}) {
        auto r = lease(id, mode);
        EXPECT_EQ(r.status, 503u) << mode;
        EXPECT_EQ(error_of(r),
                  "WORKSPACE_LEASE_RECONCILIATION_REQUIRED: stale physical authority must be released before "
                  "granting another lease");
    }
    auto released = release(lease_id(first));
    EXPECT_EQ(json::to_compact(released.body), R"({"ok":true,"released":")" + lease_id(first) + "\"}");
    EXPECT_EQ(lease(id, "shared-read").status, 200u);
}

// Fixes the boundary: a lease is still good at its expiry and stale one nanosecond later. For both
// checks to hold, the time written as text must come back without losing any precision.
TEST_F(Leases, ExpiryAtThisVeryInstantIsNotStale) {
    const auto now = fdn::now();
    WorkspaceLease l;
    l.expires_at = fdn::utc_offset_rfc3339(now);
    EXPECT_FALSE(lease_is_stale(l, now));
    EXPECT_TRUE(lease_is_stale(l, now + std::chrono::nanoseconds(1)));
    // An expiry that cannot be read counts as stale. Treating it as valid would leave a lease that
    // never runs out.
    l.expires_at = "not a time";
    EXPECT_TRUE(lease_is_stale(l, now));
    // Puts back an expiry that was good above, so that the state alone makes the lease stale this
    // time.
    l.expires_at = fdn::utc_offset_rfc3339(now);
    l.state = "paused";
    EXPECT_TRUE(lease_is_stale(l, now));
}

TEST_F(Leases, ReleaseOfAWorktreeLeaseRemovesCheckoutAndRecordKeepsBranch) {
    make_repo(tmp / "repo");
    const std::string id = mount(tmp / "repo");
    auto r = lease(id, "worktree");
    ASSERT_EQ(r.status, 200u);
    const std::string lid = lease_id(r);
    auto released = release(lid);
    EXPECT_EQ(released.status, 200u);
    EXPECT_FALSE(fs::exists(fs::path(base) / "state/worktrees" / lid));
    EXPECT_TRUE(live().leases.empty());
    EXPECT_TRUE(file_state().leases.empty());
    // Removing a worktree does not delete its branch, so commits made under the lease can still be
    // reached by name after the checkout is gone.
    EXPECT_FALSE(git(tmp / "repo", "rev-parse --verify -q refs/heads/rediru/" + lid).empty());

    // The record went with the first release, so a repeated release answers 404 and not a second
    // success.
    auto again = release(lid);
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(json::to_compact(again.body), R"({"error":"lease not found","ok":false})");
}

TEST_F(Leases, FailedCleanupLeavesTheLeaseReleasingAndARetryDoesNotRaiseTheEpochAgain) {
    make_repo(tmp / "repo");
    const std::string id = mount(tmp / "repo");
    auto r = lease(id, "worktree");
    ASSERT_EQ(r.status, 200u);
    const std::string lid = lease_id(r);
    {
        // Git can no longer be started, so the checkout cannot be removed and the release stops
        // halfway.
        faulty_git->refuse_start = true;
        auto failed = release(lid);
        EXPECT_EQ(failed.status, 500u);
        EXPECT_TRUE(error_of(failed).starts_with("WORKSPACE_RELEASE_CLEANUP_FAILED: ")) << error_of(failed);
        // The lease is marked as releasing, and its epoch raised from 1 to 2, before the cleanup
        // is tried. Both copies must show it: if only memory did, a restart would load the lease
        // as active again.
        for (const MountState& s : {live(), file_state()}) {
            ASSERT_EQ(s.leases.size(), 1u);
            EXPECT_EQ(s.leases[0].state, "releasing");
            EXPECT_EQ(s.leases[0].fencing_epoch, 2u);
        }
        // The listing retries through the sweep, fails the same way, and keeps what was saved.
        auto listed = list();
        EXPECT_EQ(listed.status, 500u);
        // The retry finds the lease already releasing and leaves the epoch at 2. Raising it on
        // every attempt would give 3 here.
        EXPECT_EQ(live().leases.at(0).fencing_epoch, 2u);
        EXPECT_EQ(file_state().leases.at(0).fencing_epoch, 2u);
        faulty_git->refuse_start = false;
    }
    // The same listing now gets through the sweep, which finishes the release: the record and the
    // checkout are both gone without another call to release.
    auto listed = list();
    EXPECT_EQ(listed.status, 200u);
    EXPECT_TRUE(listed.body.find("leases")->as_array().empty());
    EXPECT_FALSE(fs::exists(fs::path(base) / "state/worktrees" / lid));
}

// The log says such a lease is released once its record is gone from the saved state, and not
// while a write of the state fails (here a folder stands where the state file is replaced).
TEST_F(Leases, LeaseOnAVanishedMountFolderIsStillReleased) {
    make_repo(tmp / "repo");
    const std::string id = mount(tmp / "repo");
    auto r = lease(id, "worktree");
    ASSERT_EQ(r.status, 200u);
    // The checkout under the state root is still there, but the repository through which git would
    // remove it is gone.
    fs::remove_all(tmp / "repo");
    const std::string said = "re-diru: released workspace lease " + lease_id(r) + " without removing its worktree ";
    const fs::path state_file = fs::path(base) / "state/workspace-mounts.json";
    // Kept so that the file can be put back after the failed attempt, with the lease still
    // recorded in it.
    const std::string saved = read_file(state_file);
    live().leases[0].state = "releasing";  // as a release that failed before left it: no first write
    fs::remove(state_file);
    // A folder at this path makes the save fail, since the state file cannot be put in its place.
    fs::create_directory(state_file);
    ::testing::internal::CaptureStderr();
    auto failed = release(lease_id(r));
    // The lease is still on record, so a line saying that it was released would be false.
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find(said), std::string::npos);
    EXPECT_EQ(failed.status, 500u) << error_of(failed);
    fs::remove(state_file);
    write_file(state_file, saved);

    ::testing::internal::CaptureStderr();
    auto released = release(lease_id(r));
    // Now that the save went through, the line appears, and it is the first thing written to
    // stderr.
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with(said));
    EXPECT_EQ(released.status, 200u) << error_of(released);
    EXPECT_TRUE(file_state().leases.empty());
    fs::create_directories(tmp / "plain");
    // A lease still marked as releasing would be stale and refuse this grant with 503, so the 200
    // confirms that nothing was left behind in memory.
    EXPECT_EQ(lease(mount(tmp / "plain"), "shared-read").status, 200u);
}

TEST_F(Leases, EpochStaysAtItsMaximumWhenReleaseBegins) {
    fs::create_directories(tmp / "plain");
    const std::string id = mount(tmp / "plain");
    auto r = lease(id, "copy");
    ASSERT_EQ(r.status, 200u);
    // Starts at the limit, where one more step has to leave the number as it is. An epoch that
    // wrapped round to a small value would look older than those given out before.
    live().leases[0].fencing_epoch = kMaxFencingEpoch;
    // Calls the logic directly because the route's reply holds only the released id, while this
    // result carries the epoch.
    auto outcome = release_lease(*ctx, live(), lease_id(r));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->fencing_epoch, kMaxFencingEpoch);
    // The copy of a copy lease stays on disk.
    EXPECT_TRUE(fs::exists(fs::path(base) / "state/worktrees" / lease_id(r)));
}

TEST_F(Leases, SweepReleasesStaleLeasesAndRefreshesVcs) {
    make_repo(tmp / "repo");
    const std::string id = mount(tmp / "repo");
    auto keep = lease(id, "shared-read");
    auto expired = lease(id, "copy");
    ASSERT_EQ(expired.status, 200u);
    // Leases stand in the order they were granted, so index 1 is the copy lease. An unreadable
    // expiry makes it stale, and the shared-read lease stays valid.
    live().leases[1].expires_at = "garbage";
    // The commit is made after mounting, so the head revision recorded with the mount is now out
    // of date and the sweep has something to refresh.
    write_file(tmp / "repo/c.txt", "c");
    git(tmp / "repo", "add -A");
    git(tmp / "repo", "commit -q -m more");
    // Git ends its output with a newline, which has to go before the text can equal the recorded
    // revision.
    const std::string new_head(fdn::trim_unicode_space(git(tmp / "repo", "rev-parse HEAD")));

    auto swept = sweep_expired_leases(*ctx, live());
    ASSERT_TRUE(swept) << swept.error().text;
    ASSERT_EQ(swept->leases.size(), 1u);
    EXPECT_EQ(swept->leases[0].lease_id, lease_id(keep));
    EXPECT_EQ(swept->mounts[0].vcs.find("headRevision")->as_string(), new_head);
    // The refreshed revision must also be in the file, not just in the state that the sweep
    // returns.
    EXPECT_EQ(file_state().mounts[0].vcs.find("headRevision")->as_string(), new_head);
}

}  // namespace
