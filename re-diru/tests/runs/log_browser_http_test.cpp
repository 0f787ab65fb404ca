// The log sources and the log tail through a running re-diru, over run folders, workspace logs and
// Tessery logs written by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/http_server.hpp"
#include "runs_fixture.hpp"
#include "support/capability_signer.hpp"
#include "support/git_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace rediru::testing;

// Checks which logs the service lists, how it tails them and which source ids it refuses, by exact
// HTTP replies. The fixture starts a fresh service for each of its tests and only then names the
// log folders, so files appear while the service is already running. A source id such as
// ws:app.log joins the two routes: the listing hands it out and the tail takes it back. The last
// test stands outside the fixture because its service has to be started with the signer's key in
// the environment.
class LogBrowser : public ::testing::Test {
protected:
    RunsService service;
    fs::path tessery;
    fs::path workspace_logs;
    // A fatal failure here makes gtest skip the test body, so no test talks to a service that did
    // not start. The two paths are only put together, not created: a test that needs the folders
    // makes them.
    void SetUp() override {
        ASSERT_TRUE(service.start());
        tessery = service.tmp / "home/Documents/LWCode-Lite-tessery/.lw-code";
        workspace_logs = service.tmp / "home/Documents/LW-Product-Workspace/.run/logs";
    }
    // The source is form-encoded here, but `more` is appended as it stands, so it has to start
    // with & and be encoded already. The raw reply comes back, for tests that expect a refusal.
    HttpReply tail(const std::string& source, const std::string& more = "") const {
        return service.svc->get("/api/logs/tail?source=" + fdn::http::form_encode(source) + more);
    }
    // For replies expected to succeed. The status is checked with EXPECT because gtest's ASSERT
    // macros need a function returning void. A body that does not parse becomes an empty object.
    json::Value tail_json(const std::string& source, const std::string& more = "") const {
        auto r = tail(source, more);
        EXPECT_EQ(r.status, 200) << r.body;
        auto parsed = json::parse_value(r.body);
        return parsed ? *parsed : json::Value::object();
    }
    // Takes the groups array out of the listing. The order matters to callers, which pick groups
    // by index: runs first, workspace logs second, Tessery logs third.
    json::Value sources() const {
        auto parsed = json::parse_value(service.svc->get("/api/logs/sources").body);
        return parsed ? *parsed->find("groups") : json::Value::array();
    }
    // The members `name` of the group's sources, in order.
    static std::vector<std::string> column(const json::Value& group, const char* name) {
        std::vector<std::string> out;
        for (const auto& s : group.find("sources")->as_array()) out.push_back(s.find(name)->as_string());
        return out;
    }
};

TEST_F(LogBrowser, SourceIdsAndQueriesThatAreRefused) {
    // No test step creates this file, so a well-formed id gets past every check on its form and
    // ends in 404 with the full path.
    const std::string missing = (service.runs_dir() / "r1/runner.log").string();
    struct Case {
        std::string query;
        long status;
        std::string body;
    } cases[] = {
        {"source=abc", 400, R"({"error":"source id missing scheme","ok":false})"},
        {"source=RUN:x", 400, R"({"error":"unknown source scheme 'RUN'","ok":false})"},
        {"source=:x", 400, R"({"error":"unknown source scheme ''","ok":false})"},
        {"source=ws:a:b.log", 400, R"({"error":"ws source must be a .log file name","ok":false})"},
        {"source=ws:.log", 400, R"({"error":"ws source must be a .log file name","ok":false})"},
        {"source=ws:my+app.log", 400, R"({"error":"ws source must be a .log file name","ok":false})"},
        {"source=run:a/b/c", 400, R"({"error":"run source needs category/appId/runId/file","ok":false})"},
        {"source=run:a/b/c/d/runner.log", 400, R"({"error":"run source needs category/appId/runId/file","ok":false})"},
        {"source=run:a/b/.c/runner.log", 400, R"({"error":"bad path component","ok":false})"},
        {"source=run:a/../c/runner.log", 400, R"({"error":"bad path component","ok":false})"},
        {"source=run:a/b/c/run.json", 400, R"({"error":"run file must be runner.log or events.jsonl","ok":false})"},
        {"source=tessery-log:x.txt", 400, R"({"error":"tessery-log source must be a .log file name","ok":false})"},
        {"source=tessery-audit:a.log", 400, R"({"error":"tessery-audit source must be a .jsonl file name","ok":false})"},
        {"source=run:cat/app1/r1/runner.log", 404, R"({"error":"no such log: )" + missing + R"(","ok":false})"},
        {"lines=3", 400, "Failed to deserialize query string: missing field `source`"},
        {"source=ws:a.log&lines=x", 400, "Failed to deserialize query string: invalid digit found in string"},
        {"source=ws:a.log&source=ws:b.log", 400, "Failed to deserialize query string: duplicate field `source`"},
    };
    for (const auto& c : cases) {
        auto r = service.svc->get("/api/logs/tail?" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
        // Comparing two booleans checks both directions. A query that cannot be deserialized is
        // answered in plain text, while refusals of the source id itself are JSON and must not be
        // labelled text/plain.
        EXPECT_EQ(r.header("content-type").starts_with("text/plain"), c.status == 400 && !c.body.starts_with("{"))
            << c.query;
    }
}

TEST_F(LogBrowser, TailReadsTheEndOfALogBackwards) {
    // 40,000 lines of 8 bytes: 320,000 bytes, more than one chunk.
    std::string shorts;
    // The six-digit padding keeps each line at 8 bytes, newline included, so the last line is
    // l039999 and byte counts can be worked out from line counts.
    for (int i = 0; i < 40000; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "l%06d\n", i);
        shorts += line;
    }
    write_file(workspace_logs / "short.log", shorts);
    // Six lines just over 1 MiB each: four mebibytes hold no three whole ones plus the cut one.
    std::string longs;
    // With its newline a line takes 1,048,601 bytes. Three of them use 3,145,803 of the 4,194,304
    // bytes scanned, leaving 1,048,501, which is 100 short of a fourth. So the d, e and f lines
    // come back whole and the cut c line is dropped.
    for (char c = 'a'; c < 'g'; ++c) longs += std::string(1'048'600, c) + "\n";
    write_file(workspace_logs / "long.log", longs);
    // Mixes the line endings on purpose: 5 bytes with CRLF, 4 with LF, an empty line of 1 and 5
    // bytes without a final newline make the 15 bytes expected below.
    write_file(workspace_logs / "small.log", "one\r\ntwo\n\nthree");
    write_file(workspace_logs / "empty.log", "");
    write_file(service.runs_dir() / "r1/events.jsonl", "{\"a\":1}\n{broken\n\n");

    struct Case {
        const char* source;
        const char* lines;
        // Scanning goes by chunks of 262,144 bytes, not by lines: 200 lines of 8 bytes need only
        // 1,600 bytes, yet a whole chunk is counted. A file smaller than a chunk counts with its
        // own size.
        std::uint64_t bytes_scanned;
        // Shows the limits on the requested number: 200 when none is given, 0 raised to 1 and 5000
        // lowered to 2000.
        std::uint64_t line_count;
        // True only where the scan limit stopped the tail before it had the lines asked for.
        // Leaving out older lines is not truncation: short.log has 40,000 lines, returns 200 and
        // still says false.
        bool truncated;
        std::string last;  // the last line or entry, compact
    } cases[] = {
        {"ws:short.log", "", 262144, 200, false, R"("l039999")"},
        {"ws:short.log", "&lines=0", 262144, 1, false, R"("l039999")"},
        {"ws:short.log", "&lines=5000", 262144, 2000, false, R"("l039999")"},
        {"ws:long.log", "&lines=10", 4194304, 3, true, "\"" + std::string(1'048'600, 'f') + "\""},
        {"ws:small.log", "&lines=3", 15, 3, false, R"("three")"},
        {"ws:empty.log", "", 0, 0, false, ""},
        {"run:cat/app1/r1/events.jsonl", "", 17, 3, false, R"({"raw":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + c.lines);
        auto body = tail_json(c.source, c.lines);
        EXPECT_EQ(body.find("bytesScanned")->as_u64(), c.bytes_scanned);
        EXPECT_EQ(body.find("lineCount")->as_u64(), c.line_count);
        EXPECT_EQ(body.find("truncated")->as_bool(), c.truncated);
        EXPECT_EQ(body.find("source")->as_string(), c.source);
        // A .log source answers with plain strings under "lines", a .jsonl source with objects
        // under "entries".
        const json::Value* items = body.find("lines") ? body.find("lines") : body.find("entries");
        ASSERT_NE(items, nullptr);
        ASSERT_EQ(items->as_array().size(), c.line_count);
        // The empty file has no last element, and calling back() on an empty vector is undefined.
        if (c.line_count) {
            EXPECT_EQ(json::to_compact(items->as_array().back()), c.last);
        }
    }
    // The carriage return is stripped, the empty line is kept, and the unterminated last line
    // counts like the others.
    EXPECT_EQ(json::to_compact(tail_json("ws:small.log")),
              R"({"bytesScanned":15,"fileSize":15,"kind":"log","lineCount":4,"lines":["one","two","","three"],"ok":true,"path":")" +
                  (workspace_logs / "small.log").string() + R"(","source":"ws:small.log","truncated":false})");
    // A line that parses goes under "json", one that does not under "raw" with its text. The final
    // newline ends the empty third line and starts no fourth.
    EXPECT_EQ(json::to_compact(*tail_json("run:cat/app1/r1/events.jsonl").find("entries")),
              R"([{"json":{"a":1}},{"raw":"{broken"},{"raw":""}])");
}

TEST_F(LogBrowser, SourcesListTheThreeGroups) {
    write_file(tessery / "logs/b.log", "b");
    write_file(tessery / "logs/a.log", "a");
    write_file(tessery / "logs/a.txt", "a");
    write_file(tessery / "audit/e.jsonl", "{}");
    // Only app.log is expected back from these: the suffix is case-sensitive and has to come last,
    // and names with a leading dot or a space are left out.
    for (const char* name : {"app.log", "app.LOG", ".x.log", "my app.log", "a.log.txt"})
        write_file(workspace_logs / name, "x");
    fs::create_directories(workspace_logs / "old.log");
    // 125 runs with both files, each run a second newer than the one before.
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 125; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "run%03d", i);
        for (const char* file : {"runner.log", "events.jsonl"}) {
            const fs::path p = service.runs_dir() / id / file;
            write_file(p, "x\n");
            // Gives each of the 250 files its own time, so the newest-first order has no ties: run
            // i has its events at second 2i and its log at 2i + 1. Starting an hour back keeps
            // them all in the past.
            fs::last_write_time(p, base + std::chrono::seconds(2 * i + (file[0] == 'r' ? 1 : 0)));
        }
    }
    // Neither this run nor the one below .hidden may be listed; either would raise the total above
    // 250.
    write_file(service.apps / "_archive/old/Runs/r/runner.log", "x");
    write_file(service.apps / ".hidden/old/Runs/r/runner.log", "x");

    const auto groups = sources();
    ASSERT_EQ(groups.as_array().size(), 3u);
    const auto& runs = groups.as_array()[0];
    // The total counts the files found, while the list stops at 200.
    EXPECT_EQ(runs.find("total")->as_u64(), 250u);
    const auto ids = column(runs, "id");
    ASSERT_EQ(ids.size(), 200u);
    EXPECT_EQ(ids.front(), "run:cat/app1/run124/runner.log");
    // The newest file is at second 249, so 200 entries reach down to second 50, the events of run
    // 25.
    EXPECT_EQ(ids.back(), "run:cat/app1/run025/events.jsonl");
    const auto& first = runs.find("sources")->as_array().front();
    // The time is copied from the reply, since its exact text depends on when the test runs; the
    // next check covers its offset.
    EXPECT_EQ(json::to_compact(first),
              R"({"appId":"app1","category":"cat","id":"run:cat/app1/run124/runner.log","kind":"log",)"
              R"("label":"app1 · run124 · runner.log","mtime":")" + first.find("mtime")->as_string() +
                  R"(","path":")" + (service.runs_dir() / "run124/runner.log").string() +
                  R"(","runId":"run124","size":2})");
    EXPECT_TRUE(first.find("mtime")->as_string().ends_with("+00:00"));

    EXPECT_EQ(column(groups.as_array()[1], "label"), (std::vector<std::string>{"app.log", "old.log"}));
    // Both Tessery folders are merged and ordered by label, which puts the audit file between the
    // two logs. Ordering by id would put it first.
    EXPECT_EQ(column(groups.as_array()[2], "label"), (std::vector<std::string>{"a.log", "audit · e.jsonl", "b.log"}));
    EXPECT_EQ(column(groups.as_array()[2], "id"),
              (std::vector<std::string>{"tessery-log:a.log", "tessery-audit:e.jsonl", "tessery-log:b.log"}));
    EXPECT_EQ(column(groups.as_array()[2], "kind"), (std::vector<std::string>{"log", "jsonl", "log"}));
}

// A runner could swap its log for a link to any file the service can read; only links that stay
// in the folder the log was found in are listed and read.
TEST_F(LogBrowser, LinksOutOfTheirFolderCountAsAbsent) {
    write_file(service.tmp / "secret.txt", "secret\n");
    write_file(service.runs_dir() / "r1/real.log", "kept\n");
    fs::create_symlink(service.tmp / "secret.txt", service.runs_dir() / "r1/runner.log");
    // A relative link to a neighbour stays inside the run folder, so this one is listed and read.
    // The target real.log gets no entry of its own, as its name is neither of the two run files.
    fs::create_symlink("real.log", service.runs_dir() / "r1/events.jsonl");
    fs::create_directories(workspace_logs);
    fs::create_symlink(service.tmp / "secret.txt", workspace_logs / "out.log");
    fs::create_directories(tessery / "audit");
    // Five steps up from audit lead to the temporary root, so this relative link leaves its folder
    // just as the absolute ones do.
    fs::create_symlink("../../../../../secret.txt", tessery / "audit/out.jsonl");

    const auto groups = sources();
    EXPECT_EQ(column(groups.as_array()[0], "id"), (std::vector<std::string>{"run:cat/app1/r1/events.jsonl"}));
    EXPECT_EQ(groups.as_array()[1].find("total")->as_u64(), 0u);
    EXPECT_EQ(groups.as_array()[2].find("total")->as_u64(), 0u);
    struct Case {
        const char* source;
        fs::path path;
    } cases[] = {
        {"run:cat/app1/r1/runner.log", service.runs_dir() / "r1/runner.log"},
        {"ws:out.log", workspace_logs / "out.log"},
        {"tessery-audit:out.jsonl", tessery / "audit/out.jsonl"},
    };
    for (const auto& c : cases) {
        auto r = tail(c.source);
        EXPECT_EQ(r.status, 404) << c.source;
        // The error names the link's own path, not its target, and reads like the one for a file
        // that does not exist.
        EXPECT_EQ(r.body, R"({"error":"no such log: )" + c.path.string() + R"(","ok":false})");
    }
    EXPECT_EQ(json::to_compact(*tail_json("run:cat/app1/r1/events.jsonl").find("entries")), R"([{"raw":"kept"}])");
}

// The capability API serves the same handlers behind its gate.
TEST(LogBrowserTwins, SignedRequestsGetTheSameReplies) {
    RunsService service;
    // The signer comes before the start because the service is given the path of its public key.
    CapabilitySigner signer(service.tmp.path());
    ASSERT_TRUE(service.start({{"LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH", signer.public_key_path()},
                               {"LW_BASE_ROVOZE_CAPABILITY_KEY_ID", "k1"}}));
    write_file(service.tmp / "home/Documents/LW-Product-Workspace/.run/logs/app.log", "a\nb\n");
    int key = 0;
    for (const std::string target : {"/logs/sources", "/logs/tail?source=ws%3Aapp.log&lines=1"}) {
        SignedRequest req{.target = "/api/rovoze" + target, .action = "rediru.logs_tail"};
        req.idempotency_key = "idem-" + std::to_string(++key);
        // Made last, since the challenge is requested for the request as filled in above,
        // idempotency key included.
        req.challenge = signer.challenge_for(service.svc->port(), req);
        auto signed_reply = signer.send(service.svc->port(), req);
        auto plain = service.svc->get("/api" + target);
        EXPECT_EQ(signed_reply.status, 200) << signed_reply.body;
        // Nothing writes to the log between the two requests, so the bodies have to match byte for
        // byte.
        EXPECT_EQ(signed_reply.body, plain.body) << target;
    }
}

}  // namespace
