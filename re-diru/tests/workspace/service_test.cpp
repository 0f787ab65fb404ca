// The workspace routes against a running re-diru: mounts, the five lease modes, conflicts, private
// folders, two-phase release, the state file across a restart, failures deep in the grant and in
// the state-file write reaching the client in the plain error form, a descriptor shortage that leaves
// a git mount as it was, and the refusal to start on a corrupt state file. Expiry is driven by the clock seam in-process (tests/main).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "support/descriptor_squeeze.hpp"
#include "support/descriptors.hpp"
#include "support/eventually.hpp"
#include "support/git_fixture.hpp"
#include "support/json_replies.hpp"
#include "support/service_process.hpp"

namespace {

namespace json = fdn::json;
using rediru::testing::body_of;
using rediru::testing::HttpReply;
using rediru::testing::kJsonContent;
using rediru::testing::ServiceProcess;
using fdn::test::TempDir;
using rediru::testing::text_or_empty;
using std::filesystem::path;
namespace support = rediru::testing;


class WorkspaceService : public ::testing::Test {
protected:
    TempDir tmp;
    path root{tmp.path()};
    std::optional<ServiceProcess> svc;

    void start(const rediru::testing::EnvChanges& env = {}) {
        svc.emplace(ServiceProcess::start(tmp, env));
        ASSERT_TRUE(svc->wait_for_banner()) << svc->stderr_text();
    }
    path state_file() const { return path(svc->state_root()) / "state/workspace-mounts.json"; }

    HttpReply post(const std::string& target, const std::string& body) { return svc->post(target, body, kJsonContent); }

    std::string mount(const path& folder, std::string* created_at = nullptr) {
        auto r = post("/api/workspace/mounts", json::to_compact(json::Value::object().set("path", folder.string())));
        EXPECT_EQ(r.status, 200) << r.body;
        json::Value b = body_of(r);
        if (created_at) *created_at = text_or_empty(*b.find("mount"), "createdAt");
        return text_or_empty(*b.find("mount"), "mountId");
    }

    HttpReply lease(const std::string& mount_id, const std::string& body) {
        return post("/api/workspace/mounts/" + mount_id + "/leases", body);
    }
    static json::Value lease_of(const HttpReply& r) {
        json::Value b = body_of(r);
        const json::Value* l = b.find("lease");
        return l ? *l : json::Value();
    }
    // A started service with a git repository mounted and one worktree lease on it; the lease.
    json::Value start_with_worktree_lease() {
        support::make_repo(root / "repo");
        start();
        auto granted = lease(mount(root / "repo"), R"({"mode":"worktree"})");
        EXPECT_EQ(granted.status, 200) << granted.body;
        return lease_of(granted);
    }
};

TEST_F(WorkspaceService, MountsLeasesAndReleaseOverHttp) {
    const std::string head = support::make_repo(root / "repo");
    support::write_file(root / "plain/notes.txt", "n");
    start();

    EXPECT_EQ(svc->get("/api/workspace/mounts").body, R"({"leases":[],"mounts":[],"ok":true})");
    EXPECT_FALSE(std::filesystem::exists(state_file()));

    std::string created;
    auto first = post("/api/workspace/mounts", R"({"path":")" + (root / "repo").string() + R"(","sourceKind":"picker"})");
    ASSERT_EQ(first.status, 200) << first.body;
    json::Value m = *body_of(first).find("mount");
    const std::string repo = text_or_empty(m, "mountId");
    EXPECT_EQ(json::to_compact(m), R"({"canonicalRoot":")" + (root / "repo").string() + R"(","createdAt":")" +
                                       text_or_empty(m, "createdAt") + R"(","mountId":")" + repo +
                                       R"(","schema":"lw.engine.workspace-mount.v1","source":{"kind":"picker"},)"
                                       R"("vcs":{"headRevision":")" + head + R"(","kind":"git"}})");
    EXPECT_EQ(body_of(first).find("existing")->as_bool(), false);
    auto again = post("/api/workspace/mounts", R"({"path":")" + (root / "repo").string() + R"(/"})");
    EXPECT_TRUE(body_of(again).find("existing")->as_bool());
    EXPECT_EQ(json::to_compact(*body_of(again).find("mount")), json::to_compact(m));

    const std::string plain = mount(root / "plain");
    EXPECT_EQ(json::to_compact(*body_of(post("/api/workspace/mounts",
                                             R"({"path":")" + (root / "plain").string() + R"("})"))
                                    .find("mount")
                                    ->find("vcs")),
              R"({"kind":"none"})");

    struct Refusal {
        std::string name;
        std::string target;
        std::string body;
        long status;
        std::string error;
    } refusals[] = {
        {"relative path", "/api/workspace/mounts", R"({"path":"repo"})", 400, "path must be absolute"},
        {"file", "/api/workspace/mounts", R"({"path":")" + (root / "plain/notes.txt").string() + R"("})", 400,
         "canonical root is not a directory"},
        {"missing folder", "/api/workspace/mounts", R"({"path":")" + (root / "nope").string() + R"("})", 400,
         "WORKSPACE_ROOT_NOT_FOUND: cannot canonicalize " + (root / "nope").string() +
             ": No such file or directory (os error 2)"},
        {"worktree of a plain folder", "/api/workspace/mounts/" + plain + "/leases", R"({"mode":"worktree"})", 400,
         "WORKSPACE_MODE_UNSUPPORTED: worktree requires a git root (use copy)"},
        {"revision read as an option", "/api/workspace/mounts/" + repo + "/leases",
         R"({"mode":"worktree","fromRevision":"--output=/tmp/x"})", 400,
         "fromRevision/fromSnapshotId must not begin with \"-\""},
        // A NUL would cut the text short at the system: the path named would be another one, and
        // git would be handed a revision other than the one recorded.
        {"path holding NUL", "/api/workspace/mounts", R"({"path":")" + (root / "plain").string() + R"(\u0000garbage"})",
         400,
         "WORKSPACE_ROOT_NOT_FOUND: cannot canonicalize " + (root / "plain").string() + std::string("\0garbage", 8) +
             ": path holds a NUL byte"},
        {"revision holding NUL", "/api/workspace/mounts/" + repo + "/leases",
         R"({"mode":"worktree","fromRevision":"HEAD\u0000--x"})", 500,
         "spawn git worktree: argument 9 holds a NUL byte: HEAD\\0--x"},
        {"unknown mount", "/api/workspace/mounts/wsm_0000000000000000/leases", R"({"mode":"copy"})", 404,
         "unknown mountId wsm_0000000000000000 (WORKSPACE_ROOT_NOT_FOUND)"},
        {"unknown lease", "/api/workspace/leases/lease_nope/release", "", 404, "lease not found"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        auto r = post(c.target, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.body, json::to_compact(json::Value::object().set("error", c.error).set("ok", false)));
    }
    // None of them left a lease, a worktree or a branch behind.
    EXPECT_EQ(body_of(svc->get("/api/workspace/mounts")).find("leases")->as_array().size(), 0u);
    const path worktrees_folder = svc->state_root() + "/state/worktrees";
    EXPECT_TRUE(!std::filesystem::exists(worktrees_folder) || std::filesystem::is_empty(worktrees_folder));
    EXPECT_EQ(support::git(root / "repo", "branch --list rediru/*"), "");

    // The five modes.
    auto read = lease(plain, R"({"mode":"shared-read","holder":"editor"})");
    auto writer = lease(plain, R"({"mode":"shared-write","holder":{"product":"zuzod-editor"}})");
    ASSERT_EQ(read.status, 200) << read.body;
    ASSERT_EQ(writer.status, 200) << writer.body;
    EXPECT_EQ(json::to_compact(*lease_of(read).find("holder")), R"("editor")");
    auto exclusive = lease(plain, R"({"mode":"exclusive-write"})");
    EXPECT_EQ(exclusive.status, 409);
    EXPECT_EQ(text_or_empty(body_of(exclusive), "error"), "WORKSPACE_WRITER_CONFLICT: canonicalRoot already has shared-write writer " +
                                                      text_or_empty(lease_of(writer), "leaseId") + " (holder: zuzod-editor)");
    auto exclusive_repo = lease(repo, R"({"mode":"exclusive-write","ttlMs":60000})");
    ASSERT_EQ(exclusive_repo.status, 200) << exclusive_repo.body;
    auto worktree = lease(repo, R"({"mode":"worktree"})");
    auto copy = lease(plain, R"({"mode":"copy"})");
    ASSERT_EQ(worktree.status, 200) << worktree.body;
    ASSERT_EQ(copy.status, 200) << copy.body;
    const json::Value wl = lease_of(worktree), cl = lease_of(copy);
    const std::string worktrees = svc->state_root() + "/state/worktrees/";
    EXPECT_EQ(text_or_empty(wl, "isolatedPath"), worktrees + text_or_empty(wl, "leaseId"));
    EXPECT_EQ(text_or_empty(wl, "baseRevision"), head);
    EXPECT_EQ(text_or_empty(cl, "isolatedPath"), worktrees + text_or_empty(cl, "leaseId"));
    EXPECT_EQ(cl.find("baseRevision"), nullptr);
    EXPECT_TRUE(std::filesystem::exists(path(text_or_empty(wl, "isolatedPath")) / "README.md"));
    EXPECT_EQ(support::read_file(path(text_or_empty(cl, "isolatedPath")) / "notes.txt"), "n");
    EXPECT_EQ(text_or_empty(wl, "state"), "active");
    EXPECT_EQ(wl.find("fencingEpoch")->as_u64(), 1u);

    // The listing: every lease in grant order, isolated ones with the digest of their folder.
    json::Value listed = body_of(svc->get("/api/workspace/mounts"));
    const auto& leases = listed.find("leases")->as_array();
    ASSERT_EQ(leases.size(), 5u);
    EXPECT_EQ(text_or_empty(leases[0], "leaseId"), text_or_empty(lease_of(read), "leaseId"));
    EXPECT_EQ(leases[0].find("executionRootDigest"), nullptr);
    EXPECT_EQ(text_or_empty(leases[3], "executionRootDigest"), fdn::sha256_hex(text_or_empty(wl, "isolatedPath")));
    EXPECT_EQ(text_or_empty(leases[4], "executionRootDigest"), fdn::sha256_hex(text_or_empty(cl, "isolatedPath")));
    EXPECT_EQ(listed.find("mounts")->as_array().size(), 2u);

    // Release: the checkout goes, the branch stays, the record leaves the file.
    auto released = post("/api/workspace/leases/" + text_or_empty(wl, "leaseId") + "/release", "");
    EXPECT_EQ(released.body, R"({"ok":true,"released":")" + text_or_empty(wl, "leaseId") + "\"}");
    EXPECT_FALSE(std::filesystem::exists(path(text_or_empty(wl, "isolatedPath"))));
    EXPECT_FALSE(support::git(root / "repo", "rev-parse --verify -q refs/heads/rediru/" + text_or_empty(wl, "leaseId")).empty());
    auto copy_released = post("/api/workspace/leases/" + text_or_empty(cl, "leaseId") + "/release", "");
    EXPECT_EQ(copy_released.status, 200);
    EXPECT_TRUE(std::filesystem::exists(path(text_or_empty(cl, "isolatedPath"))));

    // The state file in its exact form, and the same state after a restart.
    const std::string file = support::read_file(state_file());
    EXPECT_TRUE(file.starts_with("{\n  \"mounts\": [\n    {\n      \"schema\": \"lw.engine.workspace-mount.v1\",\n"
                                 "      \"mountId\": \"" + repo + "\",\n"))
        << file;
    EXPECT_NE(file.find("\n  \"snapshots\": []\n}"), std::string::npos) << file;
    EXPECT_TRUE(file.ends_with("}"));
    EXPECT_NE(file.find("      \"state\": \"active\",\n      \"fencingEpoch\": 1,\n"), std::string::npos);
    const std::string before = svc->get("/api/workspace/mounts").body;
    EXPECT_EQ(svc->stop(), 0);
    start();
    EXPECT_EQ(svc->get("/api/workspace/mounts").body, before);
    EXPECT_EQ(support::read_file(state_file()), file);
}

TEST_F(WorkspaceService, CorruptStateFileStopsStartUpWithExit78) {
    support::write_file(root / "state/state/workspace-mounts.json", R"({"mounts": {}})");
    svc.emplace(ServiceProcess::start(tmp));
    EXPECT_EQ(svc->wait_exit(), 78);
    EXPECT_EQ(svc->stderr_text(),
              "re-diru refuses to start with unavailable workspace authority: MOUNT_STATE_CORRUPT: " +
                  (root / "state/state/workspace-mounts.json").string() +
                  ": invalid type: map, expected a sequence at line 1 column 11\n");
}

// A writer killed before its rename leaves ".workspace-mounts.json.tmp-<pid>-<ns>-<n>" behind. Start-up
// removes those of writers that no longer run once the state has been read; one of a running writer
// stays, and so does everything beside a state file that cannot be read.
TEST_F(WorkspaceService, StartUpRemovesTemporariesOfDeadWritersOnlyAfterAGoodLoad) {
    const path folder = root / "state/state";
    const std::string dead = ".workspace-mounts.json.tmp-999999999-1-0";
    const std::string live = ".workspace-mounts.json.tmp-" + std::to_string(::getpid()) + "-1-0";
    const std::string other = "workspace-mounts.json.tmp-999999999-1-0";
    struct Case {
        const char* what;
        std::string state;  // empty: no state file
        bool dead_removed;
    };
    const Case cases[] = {
        {"no state file", "", true},
        {"a good state file", R"({"mounts":[],"leases":[]})", true},
        {"a corrupt state file", R"({"mounts": {}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder);
        if (!c.state.empty()) support::write_file(folder / "workspace-mounts.json", c.state);
        for (const auto& name : {dead, live, other}) support::write_file(folder / name, "partial");
        svc.emplace(ServiceProcess::start(tmp));
        if (c.dead_removed) {
            ASSERT_TRUE(svc->wait_for_banner()) << svc->stderr_text();
            EXPECT_EQ(svc->stop(), 0);
        } else {
            EXPECT_EQ(svc->wait_exit(), 78);
        }
        EXPECT_EQ(std::filesystem::exists(folder / dead), !c.dead_removed);
        EXPECT_TRUE(std::filesystem::exists(folder / live));
        EXPECT_TRUE(std::filesystem::exists(folder / other));
    }
}

TEST_F(WorkspaceService, GitDirInTheServiceEnvironmentDoesNotRedirectProbesOrCheckouts) {
    const std::string head = support::make_repo(root / "repo");
    support::make_repo(root / "other");
    support::write_file(root / "other/more.txt", "m");
    support::git(root / "other", "add -A");
    support::git(root / "other", "commit -q -m more");
    start({{"GIT_DIR", (root / "other/.git").string()}});
    const std::string repo = mount(root / "repo");
    json::Value listed = body_of(svc->get("/api/workspace/mounts"));
    EXPECT_EQ(text_or_empty(*listed.find("mounts")->as_array()[0].find("vcs"), "headRevision"), head);
    auto worktree = lease(repo, R"({"mode":"worktree"})");
    ASSERT_EQ(worktree.status, 200) << worktree.body;
    EXPECT_EQ(text_or_empty(lease_of(worktree), "baseRevision"), head);
}

// Failures deep in the logic reach the client through the writer of the plain error form.
TEST_F(WorkspaceService, DeepFailuresAnswerInThePlainErrorForm) {
    support::make_repo(root / "repo");
    start();
    const std::string repo = mount(root / "repo");

    // git refuses the worktree of a revision that does not exist.
    auto refused = lease(repo, R"({"mode":"worktree","fromRevision":"no-such-revision"})");
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(refused.header("content-type"), "application/json");
    json::Value body = body_of(refused);
    EXPECT_EQ(json::to_compact(body), json::to_compact(json::Value::object()
                                                           .set("error", text_or_empty(body, "error"))
                                                           .set("ok", false)));
    EXPECT_TRUE(text_or_empty(body, "error").starts_with("git worktree add failed: ")) << refused.body;
    EXPECT_NE(text_or_empty(body, "error").find("fatal: not a valid object name: 'no-such-revision'"), std::string::npos);

    // The state folder is taken by a file: the state file cannot be written.
    std::filesystem::remove_all(path(svc->state_root()) / "state");
    support::write_file(path(svc->state_root()) / "state", "not a folder");
    std::filesystem::create_directories(root / "plain");
    auto unsaved = post("/api/workspace/mounts", R"({"path":")" + (root / "plain").string() + R"("})");
    EXPECT_EQ(unsaved.status, 500) << unsaved.body;
    EXPECT_EQ(unsaved.header("content-type"), "application/json");
    json::Value unsaved_body = body_of(unsaved);
    EXPECT_EQ(json::to_compact(unsaved_body), json::to_compact(json::Value::object()
                                                                   .set("error", text_or_empty(unsaved_body, "error"))
                                                                   .set("ok", false)));
    EXPECT_TRUE(text_or_empty(unsaved_body, "error")
                    .starts_with("MOUNT_STATE_WRITE_FAILED: create " + svc->state_root() + "/state: "))
        << unsaved.body;
    // Nothing was taken into the live state either.
    EXPECT_EQ(body_of(svc->get("/api/workspace/mounts")).find("mounts")->as_array().size(), 1u);
}

}  // namespace

// The service's own state never enters a copy, wherever its root lies in the mounted folder: each
// copy holds the mounted files and nothing else, however many copies came before it.
TEST(WorkspaceCopies, LeaveOutTheServiceStateRoot) {
    struct Case {
        std::string name;
        std::string state_root_in_mount;  // relative to the mounted folder; empty: the folder itself
    } cases[] = {
        {"state root inside the mounted folder", "tools/.rediru-state"},
        {"state root is the mounted folder", ""},
    };
    const std::set<std::string> mounted_files = {"notes.txt", "tools", "tools/run.sh"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const path work = path(tmp.path()) / "work";
        support::write_file(work / "notes.txt", "n");
        support::write_file(work / "tools/run.sh", "r");
        const path state_root = c.state_root_in_mount.empty() ? work : work / c.state_root_in_mount;
        auto svc = ServiceProcess::start(tmp, {{"LW_BASE_STATE_ROOT", state_root.string()}});
        ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
        auto mounted = svc.post("/api/workspace/mounts", R"({"path":")" + work.string() + R"("})", kJsonContent);
        ASSERT_EQ(mounted.status, 200) << mounted.body;
        const std::string mount_id = text_or_empty(*body_of(mounted).find("mount"), "mountId");
        for (int i = 0; i < 3; ++i) {
            auto copy = svc.post("/api/workspace/mounts/" + mount_id + "/leases", R"({"mode":"copy"})", kJsonContent);
            ASSERT_EQ(copy.status, 200) << copy.body;
            const path copied = text_or_empty(*body_of(copy).find("lease"), "isolatedPath");
            EXPECT_TRUE(copied.string().starts_with(state_root.string() + "/state/worktrees/")) << copied;
            std::set<std::string> found;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(copied))
                found.insert(entry.path().lexically_relative(copied).string());
            EXPECT_EQ(found, mounted_files) << "copy " << i;
        }
    }
}

// A copy lease cut short for want of descriptors (the listing of the folder; the copying of its
// files) is answered 503 with the cause and leaves no copy, no lease and the state file as it was;
// once descriptors are back the same request is granted.
TEST_F(WorkspaceService, CopyLeaseShortOfDescriptorsLeavesNoCopy) {
    if (auto why = support::DescriptorSqueeze::unavailable()) GTEST_SKIP() << *why;
    support::make_repo(root / "repo");
    start();
    const std::string repo = mount(root / "repo");
    const std::string stored = support::read_file(state_file());
    const path worktrees = path(svc->state_root()) / "state/worktrees";
    auto copies = [&] {
        std::set<std::string> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(worktrees, ec)) found.insert(entry.path().string());
        return found;
    };
    support::KeptConnection conn(svc->port());
    for (int spare = 0; spare <= 3; ++spare) {
        SCOPED_TRACE(spare);
        HttpReply reply;
        {
            support::DescriptorSqueeze squeeze(*svc, spare);
            reply = conn.request("POST", "/api/workspace/mounts/" + repo + "/leases", R"({"mode":"copy"})");
        }
        EXPECT_EQ(reply.status, 503) << reply.body << reply.error;
        EXPECT_NE(reply.body.find("Too many open files"), std::string::npos) << reply.body;
        EXPECT_EQ(copies(), std::set<std::string>());
        EXPECT_EQ(support::read_file(state_file()), stored);
    }
    auto granted = conn.request("POST", "/api/workspace/mounts/" + repo + "/leases", R"({"mode":"copy"})");
    ASSERT_EQ(granted.status, 200) << granted.body;
    EXPECT_EQ(copies(), std::set<std::string>{text_or_empty(lease_of(granted), "isolatedPath")});
    EXPECT_TRUE(std::filesystem::exists(path(text_or_empty(lease_of(granted), "isolatedPath")) / ".git/HEAD"));
}

// A git that cannot be started for want of descriptors says nothing about the folder: registering a
// git mount again, or a checkpoint of a worktree lease, then answers 503 with the cause, what is
// stored stays, and once descriptors are back the mount still takes worktree leases.
TEST_F(WorkspaceService, DescriptorShortageNeverRewritesAGitMount) {
    if (auto why = support::DescriptorSqueeze::unavailable()) GTEST_SKIP() << *why;
    const json::Value first = start_with_worktree_lease();
    const std::string repo = text_or_empty(first, "mountId");
    const std::string lease_id = text_or_empty(first, "leaseId");
    const std::string stored = support::read_file(state_file());

    const struct {
        const char* name;
        std::string target, body;
    } cases[] = {
        {"mount again", "/api/workspace/mounts",
         json::to_compact(json::Value::object().set("path", (root / "repo").string()))},
        {"checkpoint", "/api/workspace/leases/" + lease_id + "/checkpoint", R"({"graphCheckpointId":"g"})"},
    };
    support::KeptConnection conn(svc->port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply reply;
        {
            // One descriptor left: enough for the state file's write, never for git's output pipes.
            support::DescriptorSqueeze squeeze(*svc, 1);
            reply = conn.request("POST", c.target, c.body);
        }
        EXPECT_EQ(reply.status, 503) << reply.body << reply.error;
        EXPECT_NE(reply.body.find("Too many open files"), std::string::npos) << reply.body;
    }
    EXPECT_EQ(support::read_file(state_file()), stored);

    auto worktree = lease(repo, R"({"mode":"worktree"})");
    EXPECT_EQ(worktree.status, 200) << worktree.body;
    EXPECT_EQ(text_or_empty(*body_of(svc->get("/api/workspace/mounts")).find("mounts")->as_array().at(0).find("vcs"),
                            "kind"),
              "git");
}

// Git started with ever fewer descriptors to spare runs short at each step of its start in turn (the
// null device, its pipes, the launcher's own descriptors, the pidfd of the started git): each diff is
// answered or refused with 503 and the cause, and none leaves a descriptor behind, so that once the
// limit is back the service holds what it held before and the diff is answered again.
TEST_F(WorkspaceService, GitRunsShortOfDescriptorsLeaveNothingOpen) {
    if (auto why = support::DescriptorSqueeze::unavailable()) GTEST_SKIP() << *why;
    const std::string diff = "/api/workspace/leases/" + text_or_empty(start_with_worktree_lease(), "leaseId") + "/diff";
    support::KeptConnection conn(svc->port());
    ASSERT_EQ(conn.request("GET", diff).status, 200);
    const auto open_descriptors = [&] { return fdn::test::open_descriptors(svc->pid()); };
    ASSERT_TRUE(fdn::test::eventually([&] { return svc->open_sockets() <= 2; }));
    const std::size_t before = open_descriptors();
    int refused = 0;
    for (int spare = 0; spare <= 16; ++spare) {
        SCOPED_TRACE(spare);
        HttpReply reply;
        {
            support::DescriptorSqueeze squeeze(*svc, spare);
            reply = conn.request("GET", diff);
        }
        if (reply.status == 200) continue;
        ++refused;
        EXPECT_EQ(reply.status, 503) << reply.body << reply.error;
        EXPECT_NE(reply.body.find("Too many open files"), std::string::npos) << reply.body;
    }
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(fdn::test::eventually([&] { return open_descriptors() == before; }))
        << open_descriptors() << " descriptors open, " << before << " before";
    EXPECT_EQ(svc->get(diff).status, 200);
}

// The listing's digests are the first cryptographic work of a service restarted over a worktree
// lease. Asked for with no descriptor to spare, the listing is answered as always: the service never
// ends for want of descriptors at a digest.
TEST_F(WorkspaceService, FirstDigestWhileShortOfDescriptorsKeepsTheServiceUp) {
    if (auto why = support::DescriptorSqueeze::unavailable()) GTEST_SKIP() << *why;
    const std::string folder = text_or_empty(start_with_worktree_lease(), "isolatedPath");
    ASSERT_EQ(svc->stop(), 0);
    start();

    support::KeptConnection conn(svc->port());
    HttpReply listed;
    {
        support::DescriptorSqueeze squeeze(*svc, 0);
        listed = conn.request("GET", "/api/workspace/mounts");
    }
    ASSERT_EQ(listed.status, 200) << listed.body << listed.error << svc->stderr_text();
    EXPECT_EQ(text_or_empty(body_of(listed).find("leases")->as_array().at(0), "executionRootDigest"),
              fdn::sha256_hex(folder));
    EXPECT_EQ(conn.request("GET", "/api/health").status, 200);
    EXPECT_EQ(svc->stop(), 0) << svc->stderr_text();
}
