/*
 * Runs a change once undisturbed with tracing on to learn which failure points it passes, then
 * once more for each of them, killed there. Each of those runs prepares a fresh directory, and a
 * second service started on what the kill left is handed to the change's own check. A step is a
 * point's name plus how often it had been passed, so prepare, setup and request must pass the same
 * points in the same order on each run.
 */
#include "crash_steps.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <optional>
#include <sstream>

#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"

namespace rediru::testing {

namespace {

std::vector<std::string> trace_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(fdn::read_file(path).value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

EnvChanges with(EnvChanges env, const std::string& name, const std::string& value) {
    env[name] = value;
    return env;
}

}  // namespace

std::vector<CrashStep> traced_steps(const CrashChange& change) {
    fdn::test::TempDir tmp;
    change.prepare(tmp);
    const std::string trace = tmp.path().string() + "/crash-trace.txt";
    auto svc = ServiceProcess::start(tmp, with(change.environment(tmp), "LW_CRASH_TRACE", trace));
    EXPECT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    change.setup(tmp, svc);
    const std::size_t at_start = trace_lines(trace).size();
    const HttpReply reply = change.request(tmp, svc);
    EXPECT_EQ(reply.status, 200) << reply.body << reply.error;
    // Stopped before the trace is read for the last time, so the list covers the whole run.
    svc.stop();

    std::vector<CrashStep> steps;
    std::map<std::string, unsigned> passings;
    const std::vector<std::string> lines = trace_lines(trace);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Passings during startup and setup are counted but not kept. A point passed twice before
        // the request and once in it yields a single step, numbered 3.
        const unsigned n = ++passings[lines[i]];
        if (i >= at_start) steps.push_back({lines[i], n});
    }
    EXPECT_FALSE(steps.empty()) << "the change passes no failure point";
    return steps;
}

void crash_at_every_step(const CrashChange& change) {
    if (!fdn::crash_points_built()) GTEST_SKIP() << "built without LW_CRASH_POINTS";
    const std::vector<CrashStep> steps = traced_steps(change);
    for (const CrashStep& step : steps) {
        SCOPED_TRACE("killed at " + step.text());
        fdn::test::TempDir tmp;
        change.prepare(tmp);
        {
            auto svc = ServiceProcess::start(tmp, with(change.environment(tmp), "LW_CRASH_AT", step.text()));
            ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
            change.setup(tmp, svc);
            if (::testing::Test::HasFatalFailure()) return;
            const HttpReply reply = change.request(tmp, svc);
            // Killed before it could answer: nothing was acknowledged.
            EXPECT_EQ(reply.status, 0) << reply.body;
            // Proves the service died by the kill at this step and did not merely fail to answer.
            ASSERT_EQ(svc.wait_exit(), 128 + SIGKILL) << svc.stderr_text();
        }
        // Started without LW_CRASH_AT, so recovery and the repeated requests run through.
        auto again = ServiceProcess::start(tmp, change.environment(tmp));
        ASSERT_TRUE(again.wait_for_banner()) << again.stderr_text();
        change.check_after_kill(tmp, again, step);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace rediru::testing
