#pragma once
// Every step of a change, killed: a clean run of the real re-diru lists the failure points the change
// passes (LW_CRASH_TRACE); then, for each of those passings, a fresh world is made, the service is
// started to die there (LW_CRASH_AT), the change is asked for, and the service is started again on
// what the killed one left, for the test to check the promise.
#include <functional>
#include <string>
#include <vector>

#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace rediru::testing {

// The n-th passing (from 1) of a named point, counted over the process's whole life.
struct CrashStep {
    std::string point;
    unsigned passing = 1;
    std::string text() const { return point + ":" + std::to_string(passing); }
};

struct CrashChange {
    // Makes the world (files, repositories) in a fresh folder, before the service starts.
    std::function<void(const fdn::test::TempDir&)> prepare;
    // The service's environment beyond the points' variables.
    std::function<EnvChanges(const fdn::test::TempDir&)> environment = [](const fdn::test::TempDir&) { return EnvChanges{}; };
    // Requests that make the rest of the world on the started service (their passings are not the
    // change's and are not killed at, but they count towards the passings' numbers).
    std::function<void(const fdn::test::TempDir&, ServiceProcess&)> setup = [](const fdn::test::TempDir&, ServiceProcess&) {};
    // Asks for the change on a started service; what it answered.
    std::function<HttpReply(const fdn::test::TempDir&, ServiceProcess&)> request;
    // On the service started again after the kill at `step`: checks the promise (and asks again).
    std::function<void(const fdn::test::TempDir&, ServiceProcess&, const CrashStep& step)> check_after_kill;
};

// The passings a clean run of the change makes after the service is up, in order; the change must
// succeed (status 200). Fails the test when none are passed.
std::vector<CrashStep> traced_steps(const CrashChange& change);

// For each traced step: kill there, start again and check. Fatal failures of one step are reported
// with the step's name and stop the walk.
void crash_at_every_step(const CrashChange& change);

}  // namespace rediru::testing
