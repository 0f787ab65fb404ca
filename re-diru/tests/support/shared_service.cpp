/*
 * Keeps one service process and its temporary folder in static pointers that all tests of a suite
 * use.
 */
#include "support/shared_service.hpp"

namespace rediru::testing {

fdn::test::TempDir* SharedServiceTest::tmp_ = nullptr;
ServiceProcess* SharedServiceTest::svc_ = nullptr;

void SharedServiceTest::start_service(const EnvChanges& env) {
    tmp_ = new fdn::test::TempDir();
    svc_ = new ServiceProcess(ServiceProcess::start(*tmp_, env));
    ASSERT_TRUE(svc_->wait_for_banner()) << svc_->stderr_text();
}

void SharedServiceTest::end_service() {
    // The service goes first, because its destructor may still have to kill a process using the
    // folder.
    delete svc_;
    delete tmp_;
    svc_ = nullptr;
    tmp_ = nullptr;
}

}  // namespace rediru::testing
