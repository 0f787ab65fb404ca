// Ctrl-C (SIGINT or SIGTERM) of a running re-diru with supervised runs: one line counting them,
// every runner's tree killed (grandchildren in the runner's group and in sessions of their own),
// each run recorded by its own supervisor, and the process ends with exit code 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

#include "runs_fixture.hpp"
#include "support/git_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace rediru::testing;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(RunsShutdown, CtrlCKillsEverySupervisedTree) {
    struct Case {
        const char* name;
        int signal;
        std::vector<const char*> params;
        const char* line;  // nullptr: none
    } cases[] = {
        {"SIGINT with two runs", SIGINT, {R"({"grandchild":"detached"})", R"({"grandchild":true})"},
         "re-diru shutting down \xE2\x80\x94 killing 2 supervised process tree(s)\n"},
        {"SIGTERM with two runs", SIGTERM, {R"({"grandchild":"detached"})", R"({"grandchild":true})"},
         "re-diru shutting down \xE2\x80\x94 killing 2 supervised process tree(s)\n"},
        {"SIGINT without runs", SIGINT, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunsService service;
        ASSERT_TRUE(service.start());
        std::vector<std::pair<pid_t, fs::path>> runs;
        for (const char* params : c.params) {
            auto r = service.run("app1", R"({"params":)" + std::string(params) + "}");
            ASSERT_EQ(r.status, 200) << r.body;
            auto reply = *json::parse_value(r.body);
            runs.emplace_back(static_cast<pid_t>(reply.find("runnerPid")->as_u64()),
                              service.runs_dir() / reply.find("runId")->as_string());
        }
        for (const auto& [pid, dir] : runs) ASSERT_TRUE(fdn::test::eventually([&] { return grandchild_of(dir).has_value(); }));

        service.svc->send_signal(c.signal);
        EXPECT_EQ(service.svc->wait_exit(), 0);
        const std::string err = service.svc->stderr_text();
        EXPECT_EQ(count_of(err, "re-diru shutting down"), c.line ? 1u : 0u) << err;
        if (c.line) { EXPECT_EQ(count_of(err, c.line), 1u) << err; }
        EXPECT_EQ(count_of(err, "pending durable lease reconciliation"), 0u) << err;
        for (const auto& [pid, dir] : runs) {
            EXPECT_FALSE(process_alive(pid));
            EXPECT_FALSE(process_alive(*grandchild_of(dir)));
            // Each supervisor saw its runner killed and recorded the end before the service ended.
            const auto record = read_json(dir / "run.json");
            EXPECT_EQ(json::to_compact(*record.find("error")),
                      R"x("runner exited without terminal status (exit code Some(137))")x");
        }
    }
}

}  // namespace
