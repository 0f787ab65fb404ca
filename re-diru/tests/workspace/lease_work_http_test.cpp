// Checkpoints and snapshots, merges, diffs and rollbacks of leases against a running re-diru on
// real git repositories: what each records and changes, what it leaves alone (the user's checkout,
// a repository that GIT_DIR names, a repository above a lease folder), and its refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "foundation/json.hpp"
#include "foundation/time.hpp"
#include "service_core/support_readers.hpp"
#include "support/git_fixture.hpp"
#include "support/json_replies.hpp"
#include "support/service_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
namespace support = rediru::testing;
using rediru::testing::body_of;
using rediru::testing::HttpReply;
using rediru::testing::kJsonContent;
using rediru::testing::ServiceProcess;
using fdn::test::TempDir;
using rediru::testing::text_or_empty;
using rediru::testing::head_of;
using rediru::testing::plain_error;
using rediru::testing::trimmed;
using std::filesystem::path;

// Compared as part of the whole merge reply, so a change of wording in the service has to be made
// here too.
const std::string kMergeNote =
    "the user checkout was not modified; adopt the integration branch explicitly (e.g. git merge --ff-only) "
    "after review";
// Goes into the .gitconfig of the service's HOME. The checkpoint test deletes that file to make
// commits fail and writes this text back to let them succeed again.
const std::string kIdentity = "[user]\n\tname = Lease Holder\n\temail = holder@example.invalid\n";
const std::string kNotIsolated =
    "rollback only applies to isolated leases (worktree/copy) \u2014 RE-Diru never resets a user checkout";

// Merges name their integration branch by the second; the next one waits for a new second.
void wait_for_next_second() {
    const auto now = std::chrono::system_clock::now();
    // Rounding up finds the next full second and the 20 ms carry the wake-up past it: called at
    // 5.300 s, this sleeps until 6.020 s.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(20));
}

// Gives a test a temporary folder, a service process on it and short calls for the routes. The
// calls go through svc, which is empty until start() has run, so a test builds its repositories,
// calls start(), and only then mounts and leases. The order of the fields matters: root is read
// from tmp, and svc, declared last, is destroyed before the folder it works in.
class LeaseWork : public ::testing::Test {
protected:
    TempDir tmp;
    path root{tmp.path()};
    std::optional<ServiceProcess> svc;

    // git identity comes from the service's HOME only, and only from its configuration files.
    void start(rediru::testing::EnvChanges env = {}) {
        // Has to be there before the first commit the service makes, since the variables below
        // take away the other sources of an identity.
        support::write_file(root / "home/.gitconfig", kIdentity);
        // try_emplace keeps an entry the caller has already given. That is how the GIT_DIR test
        // gets its own GIT_DIR and GIT_WORK_TREE through this loop, while the other tests run
        // without these variables whatever the shell that started them had set.
        for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL",
                                 "EMAIL", "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR"})
            env.try_emplace(name, std::nullopt);
        // Git reads these three variables as one extra configuration setting. With
        // user.useConfigOnly it refuses to make up an identity from the login and host name;
        // without it, the commit that has to fail for lack of an identity could succeed on some
        // machines.
        env.try_emplace("GIT_CONFIG_COUNT", "1");
        env.try_emplace("GIT_CONFIG_KEY_0", "user.useConfigOnly");
        env.try_emplace("GIT_CONFIG_VALUE_0", "true");
        svc.emplace(ServiceProcess::start(tmp, env));
        // The banner shows that the service is up, so the first request does not race its start.
        // ASSERT_TRUE needs a function returning void, and when it fails it leaves start() only,
        // not the test that called it.
        ASSERT_TRUE(svc->wait_for_banner()) << svc->stderr_text();
    }

    HttpReply post(const std::string& target, const std::string& body) { return svc->post(target, body, kJsonContent); }

    // Returns the mount's id, from which the lease, merge and snapshot routes are built.
    std::string mount(const path& folder) {
        auto r = post("/api/workspace/mounts", json::to_compact(json::Value::object().set("path", folder.string())));
        EXPECT_EQ(r.status, 200) << r.body;
        return text_or_empty(*body_of(r).find("mount"), "mountId");
    }

    // The lease record of a new lease.
    json::Value lease(const std::string& mount_id, const std::string& mode) {
        // The mode is pasted into the JSON unescaped, so it must be a plain word such as
        // "shared-read".
        auto r = post("/api/workspace/mounts/" + mount_id + "/leases", R"({"mode":")" + mode + R"("})");
        EXPECT_EQ(r.status, 200) << r.body;
        // find returns a pointer into the body, so the body is kept in a variable until the lease
        // has been copied out. A reply without a lease gives a default Value.
        const json::Value body = body_of(r);
        const json::Value* l = body.find("lease");
        return l ? *l : json::Value();
    }

    HttpReply checkpoint(const std::string& lease_id, const std::string& graph_id) {
        return post("/api/workspace/leases/" + lease_id + "/checkpoint",
                    json::to_compact(json::Value::object().set("graphCheckpointId", graph_id)));
    }
    HttpReply merge(const std::string& mount_id, const std::vector<std::string>& lease_ids) {
        // The ids keep the caller's order, which is the order the leases are merged in.
        json::Value ids = json::Value::array();
        for (const auto& id : lease_ids) ids.push(id);
        return post("/api/workspace/mounts/" + mount_id + "/merge",
                    json::to_compact(json::Value::object().set("leaseIds", std::move(ids))));
    }
    // The default body names no toRevision, which makes the service go back to the lease's last
    // checkpoint.
    HttpReply rollback(const std::string& lease_id, const std::string& body = "{}") {
        return post("/api/workspace/leases/" + lease_id + "/rollback", body);
    }
    // The query is appended as it stands: it must bring its own "?" and any escaping it needs.
    HttpReply diff(const std::string& lease_id, const std::string& query = "") {
        return svc->get("/api/workspace/leases/" + lease_id + "/diff" + query);
    }
    HttpReply snapshots(const std::string& mount_id) {
        return svc->get("/api/workspace/mounts/" + mount_id + "/snapshots");
    }
};

// Follows one worktree lease through checkpoints that succeed and two that fail, at the commit and
// at the saving of the state. The listing taken after the successes is the yardstick for the
// failures.
TEST_F(LeaseWork, CheckpointsCommitTheLeaseFolderAndRecordSnapshotsInOrder) {
    const std::string head = support::make_repo(root / "repo");
    start();
    const std::string repo = mount(root / "repo");
    const json::Value wl = lease(repo, "worktree");
    const std::string id = text_or_empty(wl, "leaseId");
    const path folder = text_or_empty(wl, "isolatedPath");
    // Left untracked on purpose: the commit checked below holds new.txt only if the checkpoint
    // adds files itself.
    support::write_file(folder / "new.txt", "new\n");

    auto first = checkpoint(id, "g1");
    ASSERT_EQ(first.status, 200) << first.body;
    const json::Value one = body_of(first);
    // Read from the repository and not from the reply, so that the reply's revision is checked
    // against what was really committed.
    const std::string rev1 = head_of(folder);
    ASSERT_NE(rev1, head);
    EXPECT_EQ(trimmed(support::git(folder, "log -1 --format=%s")), "rediru checkpoint g1");
    EXPECT_EQ(trimmed(support::git(folder, "show --name-only --format= HEAD")), "new.txt");
    // A reference is enough here because `one` lives to the end of the test. The second snapshot
    // is copied instead, since its body is a temporary.
    const json::Value& snap1 = *one.find("snapshot");
    // Comparing the whole text catches added fields as well as missing ones. The two times cannot
    // be foreseen and are copied from the reply. The snapshot's id is "snap_" and the first 12
    // digits of the commit, and the lease's first snapshot names no parent.
    EXPECT_EQ(json::to_compact(one),
              json::to_compact(json::Value::object()
                                   .set("checkpoint", json::Value::object()
                                                          .set("at", text_or_empty(*one.find("checkpoint"), "at"))
                                                          .set("committed", true)
                                                          .set("dirty", false)
                                                          .set("graphCheckpointId", "g1")
                                                          .set("workspaceRevision", rev1))
                                   .set("leaseId", id)
                                   .set("ok", true)
                                   .set("snapshot", json::Value::object()
                                                        .set("createdAt", text_or_empty(snap1, "createdAt"))
                                                        .set("graphCheckpointId", "g1")
                                                        .set("leaseId", id)
                                                        .set("mountId", repo)
                                                        .set("revision", rev1)
                                                        .set("schema", "lw.engine.workspace-snapshot.v1")
                                                        .set("snapshotId", "snap_" + rev1.substr(0, 12)))));
    // The comparison above took createdAt from the reply itself and so proves nothing about it;
    // this checks that it is a readable time.
    EXPECT_TRUE(fdn::parse_rfc3339(text_or_empty(snap1, "createdAt")));

    // Nothing changed: an empty commit, a snapshot of its own with the first as parent.
    auto second = checkpoint(id, "g2");
    ASSERT_EQ(second.status, 200) << second.body;
    const json::Value snap2 = *body_of(second).find("snapshot");
    EXPECT_EQ(trimmed(support::git(folder, "log -1 --format=%s")), "rediru checkpoint g2");
    // The id is derived from the commit, so without the empty commit this snapshot would have the
    // same id as the first.
    EXPECT_EQ(text_or_empty(snap2, "snapshotId"), "snap_" + head_of(folder).substr(0, 12));
    EXPECT_EQ(text_or_empty(snap2, "parentSnapshotId"), text_or_empty(snap1, "snapshotId"));

    // A lease on the user's own checkout only reads its revision: no commit there.
    const std::string shared = text_or_empty(lease(repo, "shared-read"), "leaseId");
    // An uncommitted change to a tracked file, so that dirty has to be true while the revision
    // stays at head.
    support::write_file(root / "repo/README.md", "changed\n");
    auto read_only = checkpoint(shared, "g3");
    ASSERT_EQ(read_only.status, 200) << read_only.body;
    const json::Value cp3 = *body_of(read_only).find("checkpoint");
    EXPECT_FALSE(cp3.find("committed")->as_bool());
    EXPECT_TRUE(cp3.find("dirty")->as_bool());
    EXPECT_EQ(text_or_empty(cp3, "workspaceRevision"), head);
    EXPECT_EQ(head_of(root / "repo"), head);
    // A lease without a base revision or a snapshot of its own: no parent.
    EXPECT_EQ(body_of(read_only).find("snapshot")->find("parentSnapshotId"), nullptr);

    // Snapshots are listed per mount, oldest first, whichever lease they belong to. The text is
    // kept because both failed checkpoints below must leave it the same to the last character.
    const std::string listed = snapshots(repo).body;
    EXPECT_EQ(listed, json::to_compact(json::Value::object()
                                           .set("count", 3)
                                           .set("mountId", repo)
                                           .set("ok", true)
                                           .set("snapshots", json::Value::array()
                                                                 .push(snap1)
                                                                 .push(snap2)
                                                                 .push(*body_of(read_only).find("snapshot")))));
    // A mount id the service does not know gives an empty list here, whereas a merge on the same
    // id is refused with 404.
    EXPECT_EQ(snapshots("wsm_0000000000000000").body,
              R"({"count":0,"mountId":"wsm_0000000000000000","ok":true,"snapshots":[]})");

    // Without an author identity git refuses the commit: reported, and nothing recorded.
    fs::remove(root / "home/.gitconfig");
    support::write_file(folder / "more.txt", "more\n");
    // Taken after g2, so the refused checkpoint is measured against the empty commit and not
    // against rev1.
    const std::string before = head_of(folder);
    auto refused = checkpoint(id, "g4");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, plain_error("git commit failed for lease " + id));
    EXPECT_EQ(head_of(folder), before);
    EXPECT_EQ(snapshots(repo).body, listed);
    // Asks the service for the checkpoint it holds for this lease, through the leases listed with
    // the mounts. The list is copied out because the reply's body is a temporary. A lease that is
    // not listed gives an empty string, which fails the comparisons with "g2".
    auto recorded_checkpoint = [&] {
        json::Value leases = *body_of(svc->get("/api/workspace/mounts")).find("leases");
        for (const auto& l : leases.as_array())
            if (text_or_empty(l, "leaseId") == id) return text_or_empty(*l.find("checkpoint"), "graphCheckpointId");
        return std::string();
    };
    // The lease keeps its last good checkpoint, so a rollback without a revision would still go to
    // g2.
    EXPECT_EQ(recorded_checkpoint(), "g2");

    // A state file that cannot be written: the commit stays, nothing is recorded.
    support::write_file(root / "home/.gitconfig", kIdentity);
    const path state_file = path(svc->state_root()) / "state/workspace-mounts.json";
    // A folder with an entry in it takes the place of the state file, so the file can neither be
    // opened for writing nor replaced by renaming another onto it. Unlike removed permissions,
    // this also stops a service that runs as root.
    fs::remove(state_file);
    fs::create_directories(state_file / "taken");
    auto unsaved = checkpoint(id, "g5");
    EXPECT_EQ(unsaved.status, 500);
    EXPECT_TRUE(text_or_empty(body_of(unsaved), "error").starts_with("MOUNT_STATE_WRITE_FAILED: ")) << unsaved.body;
    // The commit comes before the saving of the state and is not undone when the saving fails, so
    // the folder is now one commit ahead of what the service has on record.
    EXPECT_EQ(trimmed(support::git(folder, "log -1 --format=%s")), "rediru checkpoint g5");
    // The service still answers with the state file gone, and shows the records from before g5,
    // not a half-made one.
    EXPECT_EQ(snapshots(repo).body, listed);
    EXPECT_EQ(recorded_checkpoint(), "g2");
}

// Runs two merges on one mount, the first with a conflict and the second without, and compares the
// user's checkout with the same saved head and status after both.
TEST_F(LeaseWork, MergeStopsAtTheFirstConflictAndNeverTouchesTheUserCheckout) {
    support::make_repo(root / "repo");
    start();
    const std::string repo = mount(root / "repo");
    // Both folders start from the same commit, so different contents for src/a.txt must conflict
    // as soon as the second one is merged.
    const json::Value first = lease(repo, "worktree"), second = lease(repo, "worktree");
    const std::string a = text_or_empty(first, "leaseId"), b = text_or_empty(second, "leaseId");
    // Both change one line and leave it uncommitted: the merge commits each first.
    support::write_file(path(text_or_empty(first, "isolatedPath")) / "src/a.txt", "one\n");
    support::write_file(path(text_or_empty(second, "isolatedPath")) / "src/a.txt", "two\n");
    // The user's checkout has work of its own.
    support::write_file(root / "repo/README.md", "mine\n");
    support::write_file(root / "repo/untracked.txt", "u\n");
    const std::string user_head = head_of(root / "repo");
    // Holds one modified and one untracked file, so a stash, reset, clean or commit in the user's
    // checkout would change this text.
    const std::string user_status = support::git(root / "repo", "status --porcelain");

    // The order decides the outcome: a goes in first and succeeds, b then meets a's change. A
    // conflict is a result and not an error, hence status 200 with ok false.
    auto conflicted = merge(repo, {a, b});
    ASSERT_EQ(conflicted.status, 200) << conflicted.body;
    const json::Value body = body_of(conflicted);
    const std::string branch = text_or_empty(body, "integrationBranch");
    const path checkout = text_or_empty(body, "integrationWorktree");
    EXPECT_TRUE(branch.starts_with("rediru/merge_")) << branch;
    // substr(7) cuts off "rediru/", so the branch rediru/merge_X is checked out in the folder
    // state/worktrees/merge_X.
    EXPECT_EQ(checkout, path(svc->state_root()) / "state/worktrees" / branch.substr(7));
    // merged lists what went in before the stop, here only a, and conflict names the lease that
    // stopped it with its branch and files. The revision is the head of the integration checkout,
    // so a caller can take over the part that worked.
    EXPECT_EQ(conflicted.body,
              json::to_compact(json::Value::object()
                                   .set("conflict", json::Value::object()
                                                        .set("branch", "rediru/" + b)
                                                        .set("files", json::Value::array().push("src/a.txt"))
                                                        .set("leaseId", b))
                                   .set("integrationBranch", branch)
                                   .set("integrationWorktree", checkout.string())
                                   .set("merged", json::Value::array().push(a))
                                   .set("note", kMergeNote)
                                   .set("ok", false)
                                   .set("revision", head_of(checkout))));
    // A's merge is still the last commit, so b has left nothing on the integration branch.
    EXPECT_EQ(trimmed(support::git(checkout, "log -1 --format=%s")), "rediru merge " + a);
    EXPECT_EQ(support::read_file(checkout / "src/a.txt"), "one\n");
    EXPECT_EQ(support::git(checkout, "status --porcelain"), "");  // the failed merge was aborted
    // The uncommitted change was committed in the lease's own folder, on the lease's branch,
    // before the merge took it from there.
    EXPECT_EQ(trimmed(support::git(path(text_or_empty(first, "isolatedPath")), "log -1 --format=%s")),
              "rediru pre-merge snapshot " + a);
    EXPECT_EQ(head_of(root / "repo"), user_head);
    EXPECT_EQ(support::git(root / "repo", "status --porcelain"), user_status);
    EXPECT_EQ(support::read_file(root / "repo/README.md"), "mine\n");

    // Two leases that do not meet merge whole, in request order.
    const json::Value third = lease(repo, "worktree"), fourth = lease(repo, "worktree");
    const std::string c = text_or_empty(third, "leaseId"), d = text_or_empty(fourth, "leaseId");
    support::write_file(path(text_or_empty(third, "isolatedPath")) / "c.txt", "c\n");
    support::write_file(path(text_or_empty(fourth, "isolatedPath")) / "d.txt", "d\n");
    // The merge above may have used the name of the current second; a second merge within it would
    // ask for a branch and a folder that already exist.
    wait_for_next_second();
    // The later lease is given first, so a merge that went by age instead of by the request would
    // show in the merged list and in the last commit.
    auto clean = merge(repo, {d, c});
    ASSERT_EQ(clean.status, 200) << clean.body;
    const json::Value merged = body_of(clean);
    const path clean_checkout = text_or_empty(merged, "integrationWorktree");
    EXPECT_TRUE(merged.find("ok")->as_bool());
    // The field is there with the value null when nothing conflicted; it is not left out.
    EXPECT_TRUE(merged.find("conflict")->is_null());
    EXPECT_EQ(json::to_compact(*merged.find("merged")), json::to_compact(json::Value::array().push(d).push(c)));
    EXPECT_EQ(text_or_empty(merged, "revision"), head_of(clean_checkout));
    EXPECT_EQ(trimmed(support::git(clean_checkout, "log -1 --format=%s")), "rediru merge " + c);
    EXPECT_TRUE(fs::exists(clean_checkout / "c.txt") && fs::exists(clean_checkout / "d.txt"));
    EXPECT_EQ(head_of(root / "repo"), user_head);
    EXPECT_EQ(support::git(root / "repo", "status --porcelain"), user_status);

    // An empty list is refused outright instead of making an integration branch with nothing in
    // it.
    auto empty = post("/api/workspace/mounts/" + repo + "/merge", R"({"leaseIds":[]})");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, R"({"error":"leaseIds required","ok":false})");
}

// Builds three layers, which are the lease's base, a commit with a rename and an edit, and a large
// staged file. Diffs from different bases can then be told apart by their file lists, and the
// patch limit is tried with wide and with plain characters.
TEST_F(LeaseWork, DiffListsNameStatusAndCapsThePatchByCharacters) {
    const std::string head = support::make_repo(root / "repo");
    start();
    const std::string repo = mount(root / "repo");
    const json::Value wl = lease(repo, "worktree");
    const std::string id = text_or_empty(wl, "leaseId");
    const path folder = text_or_empty(wl, "isolatedPath");
    support::git(folder, "mv README.md README2.md");
    support::write_file(folder / "src/a.txt", "changed\n");
    // The rename is already staged by git mv; -a takes in the edit of src/a.txt, so that both lie
    // before the revision saved next.
    support::git(folder, "commit -qam moved");
    const std::string moved = head_of(folder);
    // 700,000 two-byte characters: a patch over 1,048,576 bytes but under 1,048,576 characters.
    support::write_file(folder / "wide.txt", [] {
        // Makes 1,400,000 bytes out of 700,000 characters, so that a limit counted in bytes and
        // one counted in characters give different patches.
        std::string s;
        for (int i = 0; i < 700'000; ++i) s += "\xC3\xA9";
        return s + "\n";
    }());
    // git diff does not show untracked files. Staging is enough to make it appear, and without a
    // commit the head stays at the revision used as base.
    support::git(folder, "add wide.txt");

    struct Case {
        std::string name;
        std::string query;
        long status;
        std::string body;  // exact, or empty to check `files` below
        std::string files;
    } cases[] = {
        {"against the lease's base", "", 200, "",
         R"([{"path":"README.md\tREADME2.md","status":"R100"},{"path":"src/a.txt","status":"M"},)"
         R"({"path":"wide.txt","status":"A"}])"},
        {"base from the query", "?base=" + moved, 200, "", R"([{"path":"wide.txt","status":"A"}])"},
        {"format in other letter case", "?base=" + moved + "&format=Patch", 200, "",
         R"([{"path":"wide.txt","status":"A"}])"},
        {"revision git does not know", "?base=nope", 400, "", ""},
        {"base read as an option", "?base=--output=x", 400, plain_error("base must not begin with \"-\""), ""},
        {"base repeated", "?base=a&base=b", 400, "Failed to deserialize query string: duplicate field `base`", ""},
        {"unknown lease", "", 404, plain_error("lease not found"), ""},
    };
    // An exact body is compared whole. Without one, a 200 is checked by its file list and a
    // refusal by the start of git's own message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table has no column for the lease, so this case is picked by its name: renaming it
        // there without changing it here would send the request to the real lease.
        auto r = diff(c.name == "unknown lease" ? "lease_none" : id, c.query);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        } else if (c.status == 200) {
            json::Value b = body_of(r);
            // A rename keeps both names in path, separated by a tab, because a line of git's
            // output is split at its first tab only. R100 means that the content did not change.
            EXPECT_EQ(json::to_compact(*b.find("files")), c.files);
            EXPECT_FALSE(b.find("clean")->as_bool());
            // The patch is sent only for format=patch. "Patch" is not taken for it, nor refused:
            // the reply is the same as without a format.
            EXPECT_EQ(b.find("patch"), nullptr);
            EXPECT_EQ(text_or_empty(b, "leaseId"), id);
            // Without a base in the query the lease's own base revision is used, and the reply
            // names the one that was taken.
            EXPECT_EQ(text_or_empty(b, "base"), c.query.empty() ? head : moved);
        } else {
            EXPECT_TRUE(text_or_empty(body_of(r), "error").starts_with("git diff failed: fatal: ")) << r.body;
        }
    }
    // Had "--output=x" reached git as an option, the diff would have been written to a file x in
    // the folder git ran in.
    EXPECT_FALSE(fs::exists(folder / "x"));
    EXPECT_FALSE(fs::exists(root / "x"));

    auto patched = diff(id, "?base=" + moved + "&format=patch");
    ASSERT_EQ(patched.status, 200);
    const json::Value p = body_of(patched);
    // Git's own output for the same base. The size check makes sure that the patch is really over
    // the limit in bytes; otherwise the two checks after it would show nothing.
    const std::string whole = support::git(folder, "diff " + moved);
    ASSERT_GT(whole.size(), 1'048'576u);
    EXPECT_EQ(text_or_empty(p, "patch"), whole);
    // Text and flag follow different counts: the patch is complete because it has fewer than
    // 1,048,576 characters, but it is marked as truncated because it has more bytes than that.
    EXPECT_TRUE(p.find("patchTruncated")->as_bool());

    // Longer than the cap in characters too: cut at 1,048,576 characters.
    support::write_file(folder / "wide.txt", std::string(1'200'000, 'a') + "\n");
    auto cut = body_of(diff(id, "?base=" + moved + "&format=patch"));
    // substr counts bytes, which equals characters here because the new content is plain ASCII.
    // The file was changed after staging, and the diff sees that because it compares the base with
    // the working files.
    EXPECT_EQ(text_or_empty(cut, "patch"), support::git(folder, "diff " + moved).substr(0, 1'048'576));
    EXPECT_TRUE(cut.find("patchTruncated")->as_bool());

    // Drops the staged file from the index and from disk, which leaves the folder equal to its
    // head.
    support::git(folder, "reset -q --hard");
    // The base is repeated as it was given, "HEAD", and not turned into a commit id. An empty
    // patch is still sent as an empty string when it was asked for.
    auto same = body_of(diff(id, "?base=HEAD&format=patch"));
    EXPECT_EQ(json::to_compact(same), R"({"base":"HEAD","clean":true,"files":[],"leaseId":")" + id +
                                          R"(","ok":true,"patch":"","patchTruncated":false})");

    const std::string shared = text_or_empty(lease(repo, "shared-read"), "leaseId");
    // Only the missing base stands in the way: the same lease is diffed without trouble once the
    // query names one.
    EXPECT_EQ(diff(shared).body, plain_error("no diff base: lease has no baseRevision and ?base= not given"));
    EXPECT_EQ(diff(shared, "?base=" + head).status, 200);
}

// Spoils a lease folder twice and rolls it back, first to the recorded checkpoint and then to an
// older revision given in the request, before trying the refusals.
TEST_F(LeaseWork, RollbackResetsToTheCheckpointAndCleansAllButIgnoredFiles) {
    support::make_repo(root / "repo");
    // Committed before the lease is made, so the lease's folder has the rule from the start.
    support::write_file(root / "repo/.gitignore", "*.log\n");
    support::git(root / "repo", "add .gitignore");
    support::git(root / "repo", "commit -qm ignore");
    // Taken after the ignore commit. A rollback to an older revision would remove .gitignore, and
    // with it the rule that protects keep.log.
    const std::string base = head_of(root / "repo");
    start();
    const std::string repo = mount(root / "repo");
    const json::Value wl = lease(repo, "worktree");
    const std::string id = text_or_empty(wl, "leaseId");
    const path folder = text_or_empty(wl, "isolatedPath");

    // Before the first checkpoint there is nothing to fall back on, so an empty request is refused
    // instead of going to the lease's base.
    EXPECT_EQ(rollback(id).body, plain_error("no revision: pass toRevision or checkpoint first"));
    support::write_file(folder / "kept.txt", "checkpointed\n");
    ASSERT_EQ(checkpoint(id, "g1").status, 200);
    const std::string checkpointed = head_of(folder);

    // Makes one case for each part of a rollback: a changed tracked file for the reset, an
    // untracked file and folder for the clean, and an ignored file that has to survive both.
    auto spoil = [&] {
        support::write_file(folder / "kept.txt", "spoiled\n");
        support::write_file(folder / "junk.txt", "j\n");
        support::write_file(folder / "junkdir/f.txt", "f\n");
        support::write_file(folder / "keep.log", "log\n");
    };
    spoil();
    auto restored = rollback(id);
    EXPECT_EQ(restored.body, R"({"leaseId":")" + id + R"(","ok":true,"restoredTo":")" + checkpointed + "\"}");
    EXPECT_EQ(support::read_file(folder / "kept.txt"), "checkpointed\n");
    EXPECT_FALSE(fs::exists(folder / "junk.txt"));
    EXPECT_FALSE(fs::exists(folder / "junkdir"));
    EXPECT_EQ(support::read_file(folder / "keep.log"), "log\n");
    // Rolling back does not use up the checkpoint and finds nothing left to do the second time.
    EXPECT_EQ(rollback(id).body, restored.body);  // again, the same

    spoil();
    // The revision in the request goes before the recorded checkpoint, which is still there.
    auto to_base = rollback(id, R"({"toRevision":")" + base + "\"}");
    EXPECT_EQ(to_base.body, R"({"leaseId":")" + id + R"(","ok":true,"restoredTo":")" + base + "\"}");
    EXPECT_EQ(head_of(folder), base);
    // kept.txt is tracked at the checkpoint but unknown at base, so moving between the two removes
    // it although it was changed by hand.
    EXPECT_FALSE(fs::exists(folder / "kept.txt"));
    EXPECT_TRUE(fs::exists(folder / "keep.log"));

    struct Case {
        std::string name;
        std::string lease_id;
        std::string body;
        long status;
        std::string error;  // exact, or the start of git's message after "git reset failed: "
    } cases[] = {
        {"revision read as an option", id, R"({"toRevision":"-x"})", 400, "toRevision must not begin with \"-\""},
        {"unknown revision", id, R"({"toRevision":"nope"})", 500, "git reset failed: fatal: ambiguous argument 'nope'"},
        {"empty revision", id, R"({"toRevision":""})", 500, "git reset failed: "},
        {"unknown lease", "lease_none", "{}", 404, "lease not found"},
        {"lease on the user checkout", text_or_empty(lease(repo, "shared-write"), "leaseId"), R"({"toRevision":"HEAD"})", 400,
         kNotIsolated},
    };
    // An untracked file that a clean would delete. It must outlive the cases in which git reset
    // fails, so cleaning may only start after a reset that worked.
    support::write_file(folder / "junk.txt", "j\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rollback(c.lease_id, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Compares only the beginning, because the rest of git's message is not ours to fix; for
        // the empty revision nothing beyond the service's own words is expected.
        EXPECT_TRUE(text_or_empty(body_of(r), "error").starts_with(c.error)) << r.body;
        EXPECT_TRUE(fs::exists(folder / "junk.txt"));  // nothing was cleaned
    }
    EXPECT_EQ(head_of(folder), base);
    EXPECT_EQ(head_of(root / "repo"), base);
}

// The user's checkout under an exclusive-write lease is refused before any git starts: every git run
// of the service would wait here.
TEST_F(LeaseWork, RollbackOfALeaseOnTheUserCheckoutStartsNoGit) {
    support::make_repo(root / "repo");
    // Puts a git on the service's PATH that can be made to wait, which turns "no git was started"
    // into something the test can observe.
    support::HeldGitOnPath held(root / "held-bin");
    start({{"PATH", held.path_variable()}});
    const std::string repo = mount(root / "repo");
    const std::string exclusive = text_or_empty(lease(repo, "exclusive-write"), "leaseId");
    // Held only after the mount and the lease exist: a git run started for those requests would
    // otherwise wait and the test would hang.
    held.hold();
    auto refused = rollback(exclusive, R"({"toRevision":"HEAD"})");
    // Asked while git is still held, since a run that waits can no longer be seen as waiting after
    // the release.
    const bool git_started = held.run_waiting();
    held.release();
    // HEAD is a valid revision, so the refusal can only come from the kind of lease.
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, plain_error(kNotIsolated));
    EXPECT_FALSE(git_started);
}

// Takes a lease through checkpoint, merge and rollback while the service's environment points git
// at another repository. Git prefers GIT_DIR to the folder it runs in, so a command that inherited
// it would work on that other repository.
TEST_F(LeaseWork, GitDirOfTheServiceEnvironmentLeavesThatRepositoryAlone) {
    const std::string head = support::make_repo(root / "repo");
    support::make_repo(root / "other");
    // One staged and one untracked file: a commit would take in the first, and a reset or clean
    // would lose one of them.
    support::write_file(root / "other/staged.txt", "s\n");
    support::git(root / "other", "add staged.txt");
    support::write_file(root / "other/untracked.txt", "u\n");
    const path other_git = root / "other/.git";
    const std::string other_status = support::git(root / "other", "status --porcelain");
    const std::string other_refs = support::git(root / "other", "for-each-ref --format='%(refname) %(objectname)'");
    // Read after the status call above, because git status may refresh the index and write it
    // back, which would change its bytes without any doing of the service.
    const std::string other_index = support::read_file(other_git / "index");
    const std::string other_head = support::read_file(other_git / "HEAD");

    start({{"GIT_DIR", other_git.string()}, {"GIT_WORK_TREE", (root / "other").string()}});
    const std::string repo = mount(root / "repo");
    const json::Value wl = lease(repo, "worktree");
    const std::string id = text_or_empty(wl, "leaseId");
    support::write_file(path(text_or_empty(wl, "isolatedPath")) / "new.txt", "n\n");
    EXPECT_EQ(checkpoint(id, "g1").status, 200);
    // Left uncommitted after the checkpoint, so the merge has to add and commit by itself and
    // those git runs are covered as well.
    support::write_file(path(text_or_empty(wl, "isolatedPath")) / "later.txt", "l\n");
    auto merged = merge(repo, {id});
    EXPECT_EQ(merged.status, 200) << merged.body;
    EXPECT_TRUE(body_of(merged).find("ok")->as_bool()) << merged.body;
    EXPECT_EQ(rollback(id, R"({"toRevision":")" + head + "\"}").status, 200);
    EXPECT_EQ(head_of(path(text_or_empty(wl, "isolatedPath"))), head);

    // The bytes of the index are compared before git runs in this repository again, for the same
    // reason that they were saved after it.
    EXPECT_EQ(support::read_file(other_git / "index"), other_index);
    EXPECT_EQ(support::read_file(other_git / "HEAD"), other_head);
    EXPECT_EQ(support::git(root / "other", "for-each-ref --format='%(refname) %(objectname)'"), other_refs);
    EXPECT_EQ(support::git(root / "other", "status --porcelain"), other_status);
    // The status names an untracked file but says nothing of its content, so that is checked on
    // its own.
    EXPECT_EQ(support::read_file(root / "other/untracked.txt"), "u\n");
}

// With the state root inside the user's checkout, a lease folder without a repository of its own
// lies inside that checkout: git must not find and change the user's repository from there.
TEST_F(LeaseWork, LeaseFolderWithoutItsOwnRepositoryNeverReachesTheRepositoryAboveIt) {
    support::make_repo(root / "repo");
    // Keeps the service's state out of the user's status; otherwise the leases made below would
    // show up in it and the comparison at the end would fail.
    support::write_file(root / "repo/.gitignore", ".state/\n");
    support::git(root / "repo", "add .gitignore");
    support::git(root / "repo", "commit -qm ignore");
    support::write_file(root / "plain/p.txt", "p\n");
    support::write_file(root / "repo/inner/i.txt", "i\n");
    start({{"LW_BASE_STATE_ROOT", (root / "repo/.state").string()}});
    const std::string repo = mount(root / "repo"), plain = mount(root / "plain");
    support::write_file(root / "repo/README.md", "user work\n");
    support::write_file(root / "repo/user.txt", "user\n");
    // Saved after the user's edits, so these have to survive unchanged along with the history.
    const std::string user_head = head_of(root / "repo");
    const std::string user_status = support::git(root / "repo", "status --porcelain");

    const json::Value copy = lease(plain, "copy");
    const std::string copy_id = text_or_empty(copy, "leaseId");
    // The rest depends on this: only a copy that really lies below the user's checkout lets git's
    // upward search find that repository.
    ASSERT_TRUE(text_or_empty(copy, "isolatedPath").starts_with((root / "repo/.state/").string()));
    // HEAD exists in the repository above, so a reset that got there would succeed and wipe out
    // the edit of README.md.
    auto reset = rollback(copy_id, R"({"toRevision":"HEAD"})");
    EXPECT_EQ(reset.status, 500);
    EXPECT_EQ(reset.body, plain_error("git reset failed: " + text_or_empty(copy, "isolatedPath") +
                                      " is not the top level of a git working tree (it lies inside " +
                                      (root / "repo").string() + ")"));
    // For a checkpoint the same folder simply counts as one without git, so the answer is the
    // general refusal and not the message about the repository above.
    auto committed = checkpoint(copy_id, "g1");
    EXPECT_EQ(committed.body,
              plain_error("checkpoint requires a git-backed lease target (worktree lease, or git mount)"));

    // Diffs of such folders name why instead of listing the user's changes: the copy's folder, and a
    // plain folder inside the checkout leased in place.
    const std::string inner = mount(root / "repo/inner");
    const std::string inner_id = text_or_empty(lease(inner, "shared-read"), "leaseId");
    // Tries both folders with and without the patch, four requests in all. The base is given
    // because a lease without one would be refused for that reason first.
    for (const auto& [id, folder] : {std::pair{copy_id, text_or_empty(copy, "isolatedPath")},
                                     std::pair{inner_id, (root / "repo/inner").string()}}) {
        for (const char* query : {"?base=HEAD", "?base=HEAD&format=patch"}) {
            auto listed = diff(id, query);
            EXPECT_EQ(listed.status, 400) << query;
            EXPECT_EQ(listed.body, plain_error("git diff failed: " + folder +
                                               " is not the top level of a git working tree (it lies inside " +
                                               (root / "repo").string() + ")"))
                << query;
        }
    }

    // A worktree lease whose checkout lost its repository.
    const json::Value wl = lease(repo, "worktree");
    const path folder = text_or_empty(wl, "isolatedPath");
    // In a linked worktree .git is a small file that points to the main repository, so removing
    // this one file is enough to send git's search up to the user's checkout.
    fs::remove(folder / ".git");
    support::write_file(folder / "stray.txt", "s\n");
    auto merged = merge(repo, {text_or_empty(wl, "leaseId")});
    // The merge stops at its first step, the commit of the lease's loose changes, and reports the
    // add that failed rather than a conflict.
    EXPECT_EQ(merged.status, 500);
    EXPECT_EQ(merged.body, plain_error("git add failed for lease " + text_or_empty(wl, "leaseId")));

    EXPECT_EQ(head_of(root / "repo"), user_head);
    EXPECT_EQ(support::git(root / "repo", "status --porcelain"), user_status);
    // Looks at the index alone: a file staged there by mistake would end up in the user's next
    // commit.
    EXPECT_EQ(support::git(root / "repo", "diff --cached --name-only"), "");
    EXPECT_EQ(support::read_file(root / "repo/README.md"), "user work\n");
    EXPECT_EQ(support::read_file(root / "repo/user.txt"), "user\n");
}

// First sends requests that are refused by the service's own checks, then brings about a real
// conflict whose clean-up fails.
TEST_F(LeaseWork, RefusalsOfMergeAndCheckpoint) {
    support::make_repo(root / "repo");
    support::write_file(root / "plain/p.txt", "p\n");
    // A git whose "merge --abort" fails, which real git cannot be made to do.
    const std::string real = trimmed(support::sh("command -v git"));
    // Looks through all arguments for --abort and fails if it is there; any other call is handed
    // to the real git unchanged, so the rest of the service works as usual.
    support::write_file(root / "bin/git",
                        "#!/bin/sh\n"
                        "for a; do [ \"$a\" = --abort ] && { echo 'fatal: scripted' >&2; exit 1; }; done\n"
                        "exec " + support::quote(real) + " \"$@\"\n");
    fs::permissions(root / "bin/git", fs::perms::owner_all);
    // The script's folder goes first so that it is found before the real git, and the old PATH
    // stays behind it for the other programs.
    start({{"PATH", (root / "bin").string() + ":" + std::getenv("PATH")}});
    const std::string repo = mount(root / "repo"), plain = mount(root / "plain");
    const std::string copy = text_or_empty(lease(plain, "copy"), "leaseId");
    const std::string shared_plain = text_or_empty(lease(plain, "shared-read"), "leaseId");
    const json::Value first = lease(repo, "worktree"), second = lease(repo, "worktree");
    const std::string a = text_or_empty(first, "leaseId"), b = text_or_empty(second, "leaseId");

    struct Case {
        std::string name;
        std::string target;
        std::string body;
        long status;
        std::string error;
    } cases[] = {
        {"merge on an unknown mount", "/api/workspace/mounts/wsm_0000000000000000/merge",
         R"({"leaseIds":[")" + a + "\"]}", 404, "unknown mountId"},
        {"merge of an unknown lease", "/api/workspace/mounts/" + repo + "/merge",
         R"({"leaseIds":[")" + a + R"(","lease_none","lease_other"]})", 404, "lease lease_none not found"},
        {"merge of a copy lease", "/api/workspace/mounts/" + repo + "/merge", R"({"leaseIds":[")" + copy + "\"]}",
         400, "lease " + copy + " is not a worktree lease on this mount"},
        {"merge on another mount", "/api/workspace/mounts/" + plain + "/merge", R"({"leaseIds":[")" + a + "\"]}",
         400, "lease " + a + " is not a worktree lease on this mount"},
        {"checkpoint of an unknown lease", "/api/workspace/leases/lease_none/checkpoint",
         R"({"graphCheckpointId":"g"})", 404, "lease not found"},
        {"checkpoint on a folder without git", "/api/workspace/leases/" + shared_plain + "/checkpoint",
         R"({"graphCheckpointId":"g"})", 400,
         "checkpoint requires a git-backed lease target (worktree lease, or git mount)"},
        {"checkpoint of a copy without a repository", "/api/workspace/leases/" + copy + "/checkpoint",
         R"({"graphCheckpointId":"g"})", 400,
         "checkpoint requires a git-backed lease target (worktree lease, or git mount)"},
    };
    // With two unknown leases in one request the error names the first of them, although a valid
    // lease stands before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post(c.target, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, plain_error(c.error));
    }
    // The leases are checked before anything is created, so a refused merge leaves no integration
    // branch behind, not even where the first lease was valid.
    EXPECT_EQ(support::git(root / "repo", "branch --list 'rediru/merge_*'"), "");

    // Conflicting edits are needed to get to the abort, which is run only after a merge has
    // failed.
    support::write_file(path(text_or_empty(first, "isolatedPath")) / "src/a.txt", "one\n");
    support::write_file(path(text_or_empty(second, "isolatedPath")) / "src/a.txt", "two\n");
    auto abort_failed = merge(repo, {a, b});
    // The conflict alone would give 200 with ok false, as in the merge test. When the abort fails
    // too, the integration checkout is left in the middle of a merge, and the request ends as an
    // error.
    EXPECT_EQ(abort_failed.status, 500);
    EXPECT_EQ(abort_failed.body, plain_error("git merge --abort failed"));
}

}  // namespace
