// Cancel, list and detail of runs through a running re-diru: a live run of the fake runner
// cancelled through the route, and run folders written by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "runs_fixture.hpp"
#include "support/git_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace rediru::testing;

// googletest builds a new fixture object for each test, so each test has a service and a temporary
// folder of its own and run folders written by one are not seen by the other.
class RunViews : public ::testing::Test {
protected:
    RunsService service;
    void SetUp() override {
        ASSERT_TRUE(service.start());
        // start() leaves a catalog with app1 alone. This second write adds app2 once the service
        // is up, so the tests also rest on the service taking in a catalog that changed while it
        // runs.
        write_catalog(service.apps, {"app1", "app2"});
    }
    // The id goes into the path as given: a caller who wants an escaped character writes the
    // escape, as in "a%2Fb".
    HttpReply cancel(const std::string& app, const std::string& run_id) const {
        return service.svc->post("/api/zuzod/" + app + "/runs/" + run_id + "/cancel", "");
    }
    // Asks under app1 only. A wrong status is recorded but does not stop the test, and a body that
    // does not parse becomes an empty object.
    json::Value detail(const std::string& run_id) const {
        auto r = service.svc->get("/api/zuzod/app1/runs/" + run_id);
        EXPECT_EQ(r.status, 200) << r.body;
        auto parsed = json::parse_value(r.body);
        return parsed ? *parsed : json::Value::object();
    }
    // Writes a run folder of app1 with the given files.
    fs::path run_folder(const std::string& run_id, const std::vector<std::pair<std::string, std::string>>& files) {
        // The service did not launch these runs, so their detail reports "supervised":false
        // whatever the files say.
        const fs::path dir = service.runs_dir() / run_id;
        fs::create_directories(dir);
        for (const auto& [name, content] : files) write_file(dir / name, content);
        return dir;
    }
};

TEST_F(RunViews, CancelEndsALiveRunAndItsTree) {
    // No mode is given, so the runner sleeps and nothing it does itself ends the run during the
    // test.
    auto launched = service.run("app1", R"({"params":{"grandchild":true}})");
    ASSERT_EQ(launched.status, 200) << launched.body;
    const auto reply = *json::parse_value(launched.body);
    const std::string run_id = reply.find("runId")->as_string();
    const auto pgid = reply.find("runnerPgid")->as_u64();
    const fs::path dir = service.runs_dir() / run_id;
    // The launch replies before Node has got as far as starting the grandchild. Without this wait
    // the cancel could come first, and the check on the grandchild's end below would have no pid
    // to look at.
    ASSERT_TRUE(fdn::test::eventually([&] { return grandchild_of(dir).has_value(); })) << service.svc->stderr_text();

    // Refusals change nothing.
    struct Case {
        const char* app;
        std::string run_id;
        long status;
        std::string body;
    } refusals[] = {
        {"app2", run_id, 404, R"({"error":"run does not belong to this app","ok":false})"},
        {"app1", "a..b", 400, R"({"error":"bad runId","ok":false})"},
        {"app1", "a%2Fb", 400, R"({"error":"bad runId","ok":false})"},
        {"app1", "run_x%5Cy", 404,
         R"x({"error":"run 'run_x\\y' is not supervised (already finished, or started by another re-diru instance)","ok":false})x"},
    };
    for (const auto& c : refusals) {
        auto r = cancel(c.app, c.run_id);
        EXPECT_EQ(r.status, c.status) << c.run_id;
        EXPECT_EQ(r.body, c.body);
    }
    // Sent after the refusals, this shows that the run is still in the table and its process group
    // still lives.
    EXPECT_EQ(json::to_compact(*detail(run_id).find("supervision")),
              R"({"groupAlive":true,"pgid":)" + std::to_string(pgid) + R"(,"supervised":true})");

    auto cancelled = cancel("app1", run_id);
    ASSERT_EQ(cancelled.status, 200) << cancelled.body;
    const auto body = *json::parse_value(cancelled.body);
    EXPECT_EQ(json::to_compact(*body.find("status")), R"("cancelled")");
    EXPECT_EQ(json::to_compact(*body.find("runId")), "\"" + run_id + "\"");
    EXPECT_EQ(json::to_compact(*body.find("ok")), "true");
    // Compared without polling: the final record must be on disk by the time the cancel replies,
    // and the reply must carry that same record.
    EXPECT_EQ(json::to_compact(*body.find("run")), json::to_compact(read_json(dir / "run.json")));
    EXPECT_EQ(json::to_compact(*body.find("run")->find("status")), R"("cancelled")");
    const auto events = event_lines(dir);
    // The three fragments have to stand in one and the same line; the line's place in the file is
    // left open.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& line) {
        return line.find(R"("error":"cancelled via control plane")") != std::string::npos &&
               line.find(R"("errorCode":"PROCESS_CANCELLED")") != std::string::npos &&
               line.find(R"("event":"run.cancelled")") != std::string::npos;
    })) << read_file(dir / "events.jsonl");
    // The group leader must be gone as soon as the reply arrives; a zombie counts as gone. The
    // grandchild in the next check is given time to end.
    EXPECT_FALSE(process_alive(static_cast<pid_t>(pgid)));
    EXPECT_TRUE(fdn::test::eventually([&] { return !process_alive(*grandchild_of(dir)); }));

    // The ended run has left the table, so a second cancel gets the same 404 as an id that was
    // never supervised.
    auto again = cancel("app1", run_id);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, R"({"error":"run ')" + run_id +
                              R"x(' is not supervised (already finished, or started by another re-diru instance)","ok":false})x");
    EXPECT_EQ(json::to_compact(*detail(run_id).find("supervision")), R"({"supervised":false})");
}

TEST_F(RunViews, ListAndDetailReadTheRunFolders) {
    std::string log;
    // 100 lines with CRLF ends, more than the detail returns: the expected tail starts at line41,
    // so it holds the last 60 lines, without the carriage returns and without a final newline.
    for (int i = 1; i <= 100; ++i) log += "line" + std::to_string(i) + "\r\n";
    // Of the three lines in events.jsonl only the first is expected back: its carriage return does
    // no harm, and the blank line and the broken one are left out.
    run_folder("run_20250101T000000Z_aaaa", {{"run.json", R"({"runId":"run_20250101T000000Z_aaaa","x":[1]})"},
                                             {"runner.log", log},
                                             {"events.jsonl", "{\"event\":\"a\"}\r\n\n{broken\n"}});
    run_folder("run_20250102T000000Z_bbbb", {{"run.json", R"({"runId":"run_20250102T000000Z_bbbb"})"}});
    // A folder without a record, one with a broken record and a plain file among the folders: the
    // list leaves them out and still answers 200, with a count of 2.
    run_folder("run_norecord", {{"runner.log", "x\n"}});
    run_folder("run_broken", {{"run.json", "{broken"}});
    write_file(service.runs_dir() / "plain-file", "{}");

    auto list = service.svc->get("/api/zuzod/app1/runs");
    EXPECT_EQ(list.status, 200);
    // The run with the later id comes first, and each record is passed on with members the service
    // has no use for, such as "x".
    EXPECT_EQ(list.body, R"({"appId":"app1","count":2,"ok":true,"runs":[{"runId":"run_20250102T000000Z_bbbb"},)"
                         R"({"runId":"run_20250101T000000Z_aaaa","x":[1]}]})");

    std::string tail = "line41";
    for (int i = 42; i <= 100; ++i) tail += "\nline" + std::to_string(i);
    EXPECT_EQ(json::to_compact(detail("run_20250101T000000Z_aaaa")),
              R"({"events":[{"event":"a"}],"logTail":)" + json::to_compact(json::Value(tail)) +
                  R"(,"ok":true,"run":{"runId":"run_20250101T000000Z_aaaa","x":[1]},"supervision":{"supervised":false}})");

    // "null" is valid JSON but no record, so the detail answers 404 as it does for a broken file.
    run_folder("run_null", {{"run.json", "null"}});
    struct Case {
        const char* target;
        long status;
        const char* body;
    } refusals[] = {
        {"/api/zuzod/app1/runs/run_null", 404, R"({"error":"run not found","ok":false})"},
        {"/api/zuzod/app1/runs/run_broken", 404, R"({"error":"run not found","ok":false})"},
        {"/api/zuzod/app1/runs/a..b", 400, R"({"error":"bad runId","ok":false})"},
        {"/api/zuzod/nope/runs/a%2Fb", 404, R"({"error":"app not found","ok":false})"},
        {"/api/zuzod/nope/runs", 404, R"({"error":"appId 'nope' not found","ok":false})"},
        {"/api/zuzod/app2/runs", 200, R"({"appId":"app2","count":0,"ok":true,"runs":[]})"},
    };
    // The app is looked up before the id is checked: "a%2Fb" under an unknown app gives 404, not
    // 400. An app that has never run gives an empty list, not an error.
    for (const auto& c : refusals) {
        auto r = service.svc->get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
}

// A runner could swap its log for a link to any file the service can read; only links that stay
// in the run folder are followed.
TEST_F(RunViews, DetailFollowsOnlyLinksInsideTheRunFolder) {
    // The content is both a line of text and a JSON object, so it would show up as log, event or
    // record if a link to it were followed.
    write_file(service.tmp / "secret.txt", "{\"secret\":1}\n");
    const fs::path out = run_folder("run_out", {{"run.json", "{}"}});
    fs::create_symlink(service.tmp / "secret.txt", out / "runner.log");
    // Seven steps up lead from run_out through Runs, app1, cat, LWAgentApps, Documents and home to
    // the temporary folder, so this relative link does reach the file.
    fs::create_symlink("../../../../../../../secret.txt", out / "events.jsonl");
    const fs::path in = run_folder("run_in", {{"run.json", "{}"}, {"real.log", "kept\n"}, {"real.jsonl", "{\"e\":1}\n"}});
    fs::create_symlink("real.log", in / "runner.log");
    // An absolute target, where runner.log has a relative one: what counts is where a link ends,
    // not how it is written.
    fs::create_symlink(in / "real.jsonl", in / "events.jsonl");
    const fs::path record = run_folder("run_record", {});
    fs::create_symlink(service.tmp / "secret.txt", record / "run.json");

    // A log or event file that leads outside reads as empty, and the rest of the detail is still
    // served.
    EXPECT_EQ(json::to_compact(detail("run_out")),
              R"({"events":[],"logTail":"","ok":true,"run":{},"supervision":{"supervised":false}})");
    EXPECT_EQ(json::to_compact(detail("run_in")),
              R"({"events":[{"e":1}],"logTail":"kept","ok":true,"run":{},"supervision":{"supervised":false}})");
    // With the record itself leading outside, the run counts as not found.
    EXPECT_EQ(service.svc->get("/api/zuzod/app1/runs/run_record").status, 404);
}

}  // namespace
