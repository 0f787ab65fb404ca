#pragma once
// The supervisor of one shell process over an installation in a temporary folder (its resource
// folder, data folder and the system's Node), with the test-only time scale; every service a test
// started ends with it.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "supervisor/supervisor.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace lwcore::test {

class SupervisorFixture : public ::testing::Test {
public:
    explicit SupervisorFixture(std::string_view prefix) : root_(prefix) {
        inst_.resource_dir = root_ / "resources";
        inst_.data_dir = root_ / "data";
        inst_.node_path = "/usr/bin/node";
        inst_.profile.profile_id = "full";
        inst_.is_packaged = false;
        inst_.manifest.core.version = "1.3.114";
    }
    void TearDown() override { stop_services_on_shell_exit(context()); }

    SupervisorContext context(SupervisorTable& table) {
        return {inst_, mutex_, table,
                platform::Environment::of({{"HOME", (root_ / "home").string()},
                                           {"PATH", "/usr/bin:/bin"},
                                           {"XDG_CACHE_HOME", (root_ / "cache").string()},
                                           {"LW_SUPERVISOR_TIME_SCALE", "0.5"}}),
                claims_, jobs_};
    }
    SupervisorContext context() { return context(table_); }

    // A loopback port held for the whole test, for a service the test starts or leaves idle.
    unsigned short reserve_port() { return ports_.emplace_back().port(); }

    fdn::test::TempDir root_;
    Installation inst_;
    std::mutex mutex_;
    SupervisorTable table_;
    PackClaims claims_;
    ServiceJobs jobs_;
    std::deque<fdn::test::ReservedPort> ports_;
};

}  // namespace lwcore::test
