// Runs launched through a running re-diru with the real Node.js running the fake runner: the
// launch's replies and first record, its workspace leases, the runner's command and environment,
// and how the supervisor ends each kind of run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "runs_fixture.hpp"
#include "support/child_processes.hpp"
#include "support/git_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace rediru::testing;

// Matches, for example, run_20250314T081502Z_dd6b. The suffix has at least four lowercase hex
// digits and may be longer.
const std::regex kRunId(R"(^run_\d{8}T\d{6}Z_[0-9a-f]{4,}$)");

// The names come in the order in which the object yields them, so a comparison with a list checks
// the exact set: an extra member fails as much as a missing one.
std::vector<std::string> member_names(const json::Value& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.as_object()) names.push_back(name);
    return names;
}

// Anything but a string comes back in angle brackets: a missing member as "<absent>", the number 5
// as "<5>". Tests can thus compare without checking for null first, a failure shows what was
// there, and "<absent>" can itself be expected.
std::string text_of(const json::Value* v) {
    if (v && v->is_string()) return v->as_string();
    std::string out(1, '<');
    out += v ? json::to_compact(*v) : std::string("absent");
    out += '>';
    return out;
}

class RunsHttp : public ::testing::Test {
protected:
    RunsService service;
    void SetUp() override {
        // The token and the probe are a pair for the environment test: one must be kept from the
        // runner, the other must reach it.
        ASSERT_TRUE(service.start({{"LW_ROVOZE_RUNTIME_TOKEN", "secret-token"},
                                   {"LW_BASE_NODE", ""},
                                   {"LW_RUN_PROBE", "kept"}}));
    }
    // A launch that must succeed: its reply.
    json::Value launched(const std::string& body) {
        // A failed launch is recorded but does not stop the test; a body that does not parse
        // becomes an empty object, on which text_of gives "<absent>".
        auto r = service.run("app1", body);
        EXPECT_EQ(r.status, 200) << r.body;
        auto parsed = json::parse_value(r.body);
        return parsed ? *parsed : json::Value::object();
    }
    fs::path run_dir(const json::Value& reply) const { return service.runs_dir() / text_of(reply.find("runId")); }
};

TEST_F(RunsHttp, LaunchRepliesAndTheFirstRecord) {
    struct Case {
        const char* name;
        const char* app_id;
        // nullopt sends no body at all, which is a case apart from an empty object.
        std::optional<std::string> body;
        const char* content_type;
        long status;
        const char* limits_or_error;  // the reply's limits, or its whole body
    } cases[] = {
        {"app not in the catalog", "nope", "{}", "application/json", 404,
         R"x({"error":"appId 'nope' not found in catalog (or app.zuzod missing)","ok":false})x"},
        {"idle limit lowered to the wall limit", "app1", R"({"wallMs":5000,"idleMs":600000})", "application/json", 200,
         R"({"idleMs":5000,"wallMs":5000})"},
        {"a member of the wrong type is no body", "app1", R"({"wallMs":"10"})", "application/json", 200,
         R"({"idleMs":300000,"wallMs":1800000})"},
        {"a text/plain body is no body", "app1", R"({"wallMs":5})", "text/plain", 200,
         R"({"idleMs":300000,"wallMs":1800000})"},
        {"no body", "app1", std::nullopt, "application/json", 200, R"({"idleMs":300000,"wallMs":1800000})"},
        {"zero limits are raised to 1 ms", "app1", R"({"wallMs":0,"idleMs":0})", "application/json", 200,
         R"({"idleMs":1,"wallMs":1})"},
    };
    // The launches use one service in turn, and those that succeed leave runs behind that go on
    // while later cases are checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = service.run(c.app_id, c.body, {{"Content-Type", c.content_type}});
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) {
            // A refusal is compared as a whole body, so no further member may slip into it.
            EXPECT_EQ(r.body, c.limits_or_error);
            continue;
        }
        // Read at once, before the runner could touch it.
        auto dir = service.runs_dir() / text_of(json::parse_value(r.body)->find("runId"));
        const std::string record = read_file(dir / "run.json");

        auto reply = *json::parse_value(r.body);
        // Writing the parsed reply out again must give the same bytes, which pins down both the
        // compact form and the order of the members.
        EXPECT_EQ(r.body, json::to_compact(reply)) << "members in name order";
        EXPECT_EQ(member_names(reply), (std::vector<std::string>{"appId", "category", "limits", "ok", "runDir", "runId",
                                                                 "runnerPgid", "runnerPid", "supervised"}));
        const std::string run_id = text_of(reply.find("runId"));
        EXPECT_TRUE(std::regex_match(run_id, kRunId)) << run_id;
        // The idle limit is cut to the wall limit: 600000 with a wall limit of 5000 gives 5000.
        // One member of the wrong type drops the whole body, so "wallMs":"10" gives both defaults,
        // 1800000 and 300000.
        EXPECT_EQ(json::to_compact(*reply.find("limits")), c.limits_or_error);
        EXPECT_EQ(text_of(reply.find("runDir")), dir.string());
        EXPECT_EQ(text_of(reply.find("category")), "cat");
        // The runner leads a process group of its own, so its pid also names the group that has to
        // end with the run.
        EXPECT_EQ(*reply.find("runnerPgid"), *reply.find("runnerPid"));
        EXPECT_TRUE(reply.find("runnerPid")->as_u64() > 1);

        auto requested = json::parse_value(record);
        ASSERT_TRUE(requested) << record;
        // The service runs on the real clock here, so the time is taken from the record and only
        // its UTC offset is checked.
        const std::string at = text_of(requested->find("requestedAt"));
        EXPECT_TRUE(at.ends_with("+00:00")) << at;
        // The record is rebuilt and compared byte for byte: these four members, indented, and
        // nothing else. It holds no limits and no pid yet.
        EXPECT_EQ(record, json::to_indented(json::Value::object()
                                                .set("appId", "app1")
                                                .set("requestedAt", at)
                                                .set("runId", run_id)
                                                .set("status", "spawning")));
    }
}

TEST_F(RunsHttp, WorkspaceModeIsCheckedBeforeAnyLease) {
    make_repo(service.tmp / "repo");
    const std::string mount_id = service.mount(service.tmp / "repo");
    const fs::path state_file = service.svc->state_root() + "/state/workspace-mounts.json";
    // A copy of the authority's saved state with the mount already in it, to compare with after
    // the refusal.
    const std::string state_before = read_file(state_file);

    // The mode is matched by exact case: "Worktree" is refused although "worktree" is a valid
    // mode.
    auto refused = service.run("app1", R"({"workspaceMountId":")" + mount_id + R"(","workspaceMode":"Worktree"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"workspaceMode must be exclusive-write or worktree for runs","ok":false})");
    // A refused run leaves no folder behind.
    EXPECT_TRUE(!fs::exists(service.runs_dir()) || fs::is_empty(service.runs_dir()));
    // The same bytes as before: the refused run neither took a lease nor touched the mount.
    EXPECT_EQ(read_file(state_file), state_before);

    // Without a mount the mode is not looked at: no lease, no workspace for the runner.
    auto reply = launched(R"({"workspaceMode":"exclusive-write","params":{"status":"completed","mode":"exit"}})");
    // The member is left out altogether when there is no lease; it is not written as null.
    EXPECT_EQ(reply.find("workspaceLease"), nullptr);
    // The runner renames this file into place, so once it exists it can be read whole.
    ASSERT_TRUE(fdn::test::eventually([&] { return fs::exists(run_dir(reply) / "runner-seen.json"); }));
    const auto argv = read_json(run_dir(reply) / "runner-seen.json").find("argv")->as_array();
    EXPECT_EQ(std::count(argv.begin(), argv.end(), json::Value("--workspace")), 0);
    EXPECT_TRUE(service.lease_ids().empty());
}

TEST_F(RunsHttp, RunnerCommandAndEnvironment) {
    // The params are sent with "b" before "a" and expected at the runner as {"a":[1,2],"b":1}: the
    // service writes them out anew in name order and does not pass the text through.
    auto reply = launched(R"({"params":{"b":1,"a":[1,2]},"wallMs":60000})");
    const fs::path dir = run_dir(reply);
    ASSERT_TRUE(fdn::test::eventually([&] { return fs::exists(dir / "runner-seen.json"); })) << service.svc->stderr_text();
    const auto seen = read_json(dir / "runner-seen.json");
    // The runner records its arguments without the Node program, so the list begins with the
    // script's path. It ends with the params, as a run without a mount gets no --workspace.
    json::Value expected = json::Value::array();
    for (std::string arg : {(service.tmp / "base/runner/zuzod-runner.mjs").string(), std::string("--bundle"),
                            (service.apps / "cat/app1/app.zuzod").string(), std::string("--run-dir"), dir.string(),
                            std::string("--app-id"), std::string("app1"), std::string("--tessery-root"),
                            (service.tmp / "home/Documents/LWCode-Lite-tessery").string(),
                            std::string("--params-json"), std::string(R"({"a":[1,2],"b":1})")})
        expected.push(arg);
    EXPECT_EQ(json::to_compact(*seen.find("argv")), json::to_compact(expected));
    // The agent runtime's bearer token would let app code past the capability gate.
    const json::Value& env = *seen.find("env");
    EXPECT_EQ(env.find("LW_ROVOZE_RUNTIME_TOKEN"), nullptr);
    // Shows that the service's environment does reach the runner, so the missing token above was
    // taken out on purpose and not lost with everything else.
    EXPECT_EQ(text_of(env.find("LW_RUN_PROBE")), "kept");
}

// Each kind of end, all runs at once, each under an exclusive-write lease on a folder of its own:
// the lease disappears when the supervisor has recorded the end and killed the tree.
TEST_F(RunsHttp, SupervisorOutcomes) {
    struct Case {
        const char* name;
        // Pasted into the request body as it stands, so it has to be a complete JSON object. It is
        // also searched below for "grandchild" and "events" to tell what the run should leave
        // behind.
        const char* params;
        int wall_ms;
        int idle_ms;
        const char* status;  // nullptr: the runner's own record stays as it wrote it
        const char* error;
        const char* code;  // nullptr: none
        const char* event;
    } cases[] = {
        // Killed on the second tick, a second in: its grandchild, when it got that far, goes too.
        {"wall limit of a silent runner", R"({"grandchild":"detached"})", 1, 600000, "timed_out",
         "wall timeout after 1ms", "PROCESS_WALL_TIMEOUT", "run.timed_out"},
        // A line every 100 ms keeps the idle limit away; it is long enough for a busy machine to start
        // the runner (Node) and give it a processor before it ends the run first.
        {"steady output reaches the wall limit; the grandchild in a session of its own goes too",
         R"({"mode":"chatter","grandchild":"detached"})", 20000, 10000, "timed_out", "wall timeout after 20000ms",
         "PROCESS_WALL_TIMEOUT", "run.timed_out"},
        // The idle limit leaves a busy machine time to start the runner (Node) and let it write its line.
        {"silence reaches the idle limit", R"({"events":["{\"event\":\"runner.started\"}"]})", 60000, 15000,
         "timed_out", "no runner activity for 15000ms", "PROCESS_IDLE_TIMEOUT", "run.timed_out"},
        {"exit 3 under a status of the runner's own", R"({"status":"working","mode":"exit","code":3})", 60000, 60000,
         "failed", "runner exited without terminal status (exit code Some(3))", nullptr, "run.failed"},
        {"Completed is no terminal status; the grandchild left in the group goes too",
         R"({"status":"Completed","grandchild":true,"mode":"exit"})", 60000, 60000, "failed",
         "runner exited without terminal status (exit code Some(0))", nullptr, "run.failed"},
        {"completed", R"({"status":"completed","mode":"exit"})", 60000, 60000, nullptr, nullptr, nullptr, nullptr},
    };
    std::vector<json::Value> replies;
    // All runs are started before any is checked, so the test takes about as long as its longest
    // run and not the sum of them all.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Each run holds an exclusive-write lease for as long as it lives, so each gets a folder
        // and a mount of its own.
        const fs::path folder = service.tmp / ("ws" + std::to_string(i));
        fs::create_directories(folder);
        const std::string mount_id = service.mount(folder);
        replies.push_back(launched(R"({"params":)" + std::string(c.params) + R"(,"wallMs":)" +
                                   std::to_string(c.wall_ms) + R"(,"idleMs":)" + std::to_string(c.idle_ms) +
                                   R"(,"workspaceMountId":")" + mount_id + R"(","workspaceMode":"exclusive-write"})"));
        const json::Value* lease = replies.back().find("workspaceLease");
        ASSERT_NE(lease, nullptr) << c.name;
        EXPECT_EQ(member_names(*lease), (std::vector<std::string>{"isolatedPath", "leaseId", "mode", "mountId"}));
        // An exclusive-write run has no separate copy of the folder, so the path is null, though
        // the member is still there.
        EXPECT_EQ(json::to_compact(*lease->find("isolatedPath")), "null");
        EXPECT_EQ(text_of(lease->find("mountId")), mount_id);
    }
    // The longest run ends at its wall limit of 20000 ms. 30 seconds leave room for that, for the
    // kill and for the record.
    ASSERT_TRUE(fdn::test::eventually([&] { return service.lease_ids().empty(); }, std::chrono::seconds(30)))
        << service.svc->stderr_text();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path dir = run_dir(replies[i]);
        const auto record = read_json(dir / "run.json");
        const auto lines = event_lines(dir);
        // No waiting here: the lease is given back only after the kill, so the runner must be gone
        // by now.
        EXPECT_FALSE(process_alive(static_cast<pid_t>(replies[i].find("runnerPid")->as_u64())));
        // With a wall limit of 1 ms the runner may be killed before it starts its grandchild, so
        // only there may the pid file be missing. If there is a pid, that process must be dead in
        // each case.
        const bool asks_grandchild = std::string(c.params).find("grandchild") != std::string::npos;
        if (auto grandchild = grandchild_of(dir)) EXPECT_FALSE(process_alive(*grandchild));
        else EXPECT_FALSE(asks_grandchild && c.wall_ms > 1) << "the runner had time to start its grandchild";

        // A run that ended with a terminal status of its own is left alone: its record is not
        // touched and no event is added.
        if (!c.status) {
            // Byte for byte as the runner wrote it (indented by one blank), and no line of the service's.
            EXPECT_EQ(read_file(dir / "run.json"), "{\n \"appId\": \"app1\",\n \"requestedAt\": \"" +
                                                      text_of(record.find("requestedAt")) + "\",\n \"runId\": \"" +
                                                      text_of(replies[i].find("runId")) +
                                                      "\",\n \"status\": \"completed\"\n}");
            EXPECT_TRUE(lines.empty());
            continue;
        }
        EXPECT_EQ(text_of(record.find("status")), c.status);
        EXPECT_EQ(text_of(record.find("error")), c.error);
        // A runner that exits without a terminal status gets an error text but no code; only the
        // two limits set one here.
        EXPECT_EQ(text_of(record.find("errorCode")), c.code ? std::string(c.code) : "<absent>");
        EXPECT_EQ(text_of(record.find("terminatedBy")), "control-plane");
        EXPECT_TRUE(text_of(record.find("endedAt")).ends_with("+00:00"));
        // The end is written into the record, and the run's id is still in it afterwards.
        EXPECT_EQ(text_of(record.find("runId")), text_of(replies[i].find("runId")));

        ASSERT_FALSE(lines.empty());
        auto last = json::parse_value(lines.back());
        ASSERT_TRUE(last) << lines.back();
        // The time is taken from the line itself, as it cannot be known beforehand. That errorCode
        // is set last makes no difference, since members are written in name order.
        json::Value expected = json::Value::object()
                                   .set("error", c.error)
                                   .set("event", c.event)
                                   .set("source", "control-plane")
                                   .set("ts", text_of(last->find("ts")));
        if (c.code) expected.set("errorCode", c.code);
        EXPECT_EQ(lines.back(), json::to_compact(expected));
        EXPECT_TRUE(text_of(last->find("ts")).ends_with("+00:00"));
        // Only the silent case has the runner write an event first, so its file holds two lines
        // and the others one. The service adds exactly one line for each end.
        const std::size_t runner_lines = std::string(c.params).find("events") != std::string::npos ? 1 : 0;
        EXPECT_EQ(lines.size(), runner_lines + 1);
    }
}

// A runner that leaves FIFOs in place of its run files: the supervisor still records the end, gives
// the lease back and leaves the table, and the run's routes answer as for files that cannot be read.
TEST_F(RunsHttp, RunFilesReplacedByFifosNeverHoldTheSupervisor) {
    struct Case {
        const char* fifos;
        bool events_fifo;
    } cases[] = {{R"(["run.json"])", false}, {R"(["events.jsonl"])", true}, {R"(["run.json","events.jsonl"])", true}};
    std::vector<json::Value> replies;
    // Each runner exits at once and leaves run.json, events.jsonl or both as FIFOs. Opening one
    // the plain way would block for want of a process at the other end.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const fs::path folder = service.tmp / ("fifo-ws" + std::to_string(i));
        fs::create_directories(folder);
        replies.push_back(launched(R"({"params":{"mode":"exit","fifos":)" + std::string(cases[i].fifos) +
                                   R"(},"workspaceMountId":")" + service.mount(folder) +
                                   R"(","workspaceMode":"exclusive-write"})"));
    }
    // An empty list shows that the supervisor got to the end of all three runs; one stuck on a
    // FIFO would keep its lease and fail here.
    ASSERT_TRUE(fdn::test::eventually([&] { return service.lease_ids().empty(); }, std::chrono::seconds(30)))
        << service.svc->stderr_text();

    // The runner writes no status and exits with its default code 0, so each run ends as failed
    // with this text.
    const std::string failed = "runner exited without terminal status (exit code Some(0))";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].fifos);
        const std::string run_id = text_of(replies[i].find("runId"));
        auto detail = service.svc->get("/api/zuzod/app1/runs/" + run_id);
        ASSERT_EQ(detail.status, 200) << detail.body;
        auto body = json::parse_value(detail.body);
        ASSERT_TRUE(body) << detail.body;
        const json::Value* run = body->find("run");
        ASSERT_NE(run, nullptr);
        EXPECT_EQ(text_of(run->find("status")), "failed");
        EXPECT_EQ(text_of(run->find("error")), failed);
        // The final record takes the FIFO's place as a regular file, which is why the detail can
        // show the failed status even for the runs whose run.json had been replaced.
        EXPECT_TRUE(fs::is_regular_file(run_dir(replies[i]) / "run.json"));
        // A FIFO in place of events.jsonl is left where it is. The closing event has nowhere to go
        // then, and the detail shows an empty list; in the first case the file is regular and ends
        // with run.failed.
        EXPECT_EQ(fs::is_fifo(run_dir(replies[i]) / "events.jsonl"), cases[i].events_fifo);
        const auto& events = body->find("events")->as_array();
        if (cases[i].events_fifo) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(text_of(events.back().find("event")), "run.failed");
        }
    }
    // Routes that look over more than one run have to answer too while the FIFOs still lie in the
    // run folders.
    EXPECT_EQ(service.svc->get("/api/zuzod/app1/runs").status, 200);
    EXPECT_EQ(service.svc->get("/api/logs/sources").status, 200);
}

TEST_F(RunsHttp, WorktreeRunGivesItsLeaseBackWhenItEnds) {
    make_repo(service.tmp / "repo");
    const std::string mount_id = service.mount(service.tmp / "repo");
    // No workspaceMode is sent: with a mount given, worktree is the default, as the lease's mode
    // shows below.
    auto reply = launched(R"({"workspaceMountId":")" + mount_id + R"(","params":{"status":"completed","mode":"exit"}})");
    const json::Value* lease = reply.find("workspaceLease");
    ASSERT_NE(lease, nullptr);
    const std::string lease_id = text_of(lease->find("leaseId"));
    const std::string isolated = text_of(lease->find("isolatedPath"));
    EXPECT_EQ(text_of(lease->find("mode")), "worktree");
    EXPECT_EQ(text_of(lease->find("mountId")), mount_id);
    // The worktree's folder is named after the lease, so runs on the same mount do not share one.
    EXPECT_EQ(isolated, service.svc->state_root() + "/state/worktrees/" + lease_id);

    ASSERT_TRUE(fdn::test::eventually([&] { return service.lease_ids().empty(); })) << service.svc->stderr_text();
    // The runner has ended by now, so its file is complete and needs no further wait.
    const auto argv = read_json(run_dir(reply) / "runner-seen.json").find("argv")->as_array();
    ASSERT_GE(argv.size(), 2u);
    // The workspace is the last pair of arguments, and it names the isolated copy, not the mounted
    // repository.
    EXPECT_EQ(text_of(&argv[argv.size() - 2]), "--workspace");
    EXPECT_EQ(text_of(&argv.back()), isolated);
    // Giving the lease back removes the worktree but keeps its branch rediru/<lease id> in the
    // repository, so what was committed there outlives the run.
    EXPECT_FALSE(fs::exists(isolated));
    EXPECT_EQ(git(service.tmp / "repo", "branch --list --format='%(refname:short)' rediru/" + lease_id),
              "rediru/" + lease_id + "\n");
}

TEST(RunStartFailure, MissingRunnerProgramGivesTheLeaseBack) {
    // Not on the RunsHttp fixture, whose SetUp has already started a service by the time a test
    // body runs; this one needs another Node path at start.
    RunsService service;
    const std::string missing = service.tmp.path().string() + "/no-such-node";
    ASSERT_TRUE(service.start({{"LW_BASE_NODE", missing}}));
    make_repo(service.tmp / "repo");
    const std::string mount_id = service.mount(service.tmp / "repo");

    // The body asks for a mount, so a worktree lease is already taken when the start of the
    // program fails, and there is something to undo.
    auto r = service.run("app1", R"({"workspaceMountId":")" + mount_id + R"("})");
    EXPECT_EQ(r.status, 500);
    auto reply = json::parse_value(r.body);
    ASSERT_TRUE(reply) << r.body;
    // The failure still names the run, so its folder and record can be found.
    EXPECT_EQ(member_names(*reply), (std::vector<std::string>{"error", "ok", "runId"}));
    const std::string error = text_of(reply->find("error"));
    EXPECT_TRUE(error.starts_with("spawn node runner: ")) << error;
    const std::string run_id = text_of(reply->find("runId"));
    EXPECT_TRUE(std::regex_match(run_id, kRunId)) << run_id;

    // The failed record replaces the first one: requestedAt is gone, and the error is the same
    // text as in the reply.
    EXPECT_EQ(read_file(service.runs_dir() / run_id / "run.json"),
              json::to_indented(json::Value::object()
                                    .set("appId", "app1")
                                    .set("error", error)
                                    .set("runId", run_id)
                                    .set("status", "failed")));
    // Checked without waiting: the lease and its worktree must be gone by the time the 500 is
    // sent.
    EXPECT_TRUE(service.lease_ids().empty());
    EXPECT_TRUE(fs::is_empty(service.svc->state_root() + "/state/worktrees"));
    // The child that could not become the runner is collected, each time.
    EXPECT_EQ(service.run("app1", R"({"workspaceMountId":")" + mount_id + R"("})").status, 500);
    // Polled, as a child may be collected a moment after the reply. Two failed launches have been
    // made by now, so one left behind by either would show.
    EXPECT_TRUE(fdn::test::eventually([&] { return zombie_children(service.svc->pid()) == 0; }, std::chrono::seconds(5)));
}

}  // namespace
