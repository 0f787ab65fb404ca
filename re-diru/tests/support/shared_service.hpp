#pragma once
// Tests of one suite that share a running service: started in a temporary folder of its own before
// the suite's first test, stopped and removed after its last.
#include <gtest/gtest.h>

#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace rediru::testing {

class SharedServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_service(); }
    static void TearDownTestSuite() {
        svc_->stop();
        end_service();
    }

    // Starts the service with `env`; a fatal failure when it does not come up.
    static void start_service(const EnvChanges& env = {});
    // Removes the (stopped) service and its folder.
    static void end_service();

    static fdn::test::TempDir* tmp_;
    static ServiceProcess* svc_;
};

}  // namespace rediru::testing
