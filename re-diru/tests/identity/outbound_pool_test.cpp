// The session check's call to the identity authority runs on the runtime's outbound pool: with
// every thread of the blocking pool taken by file or git work, the check still goes out and answers.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "foundation/http_server.hpp"
#include "identity/routes.hpp"
#include "service_core/route.hpp"
#include "support/fake_identity_authority.hpp"
#include "support/identity_cases.hpp"
#include "support/seams.hpp"
#include "support/service_process.hpp"

using namespace rediru;
using namespace rediru::testing;
namespace http = fdn::http;

TEST(IdentitySessionPools, TheCheckAnswersWhileTheBlockingPoolIsFull) {
    fdn::test::FakeIdentityAuthority authority;
    answer_identity_cases(authority);
    auto ctx = std::make_shared<const IdentityContext>(
        IdentityContext{test_environment({{"ROVOZE_ORIGIN", authority.origin()}})});
    http::Runtime runtime(http::RuntimeOptions{.io_threads = 1, .blocking = {.max_threads = 1, .keep_idle = 1}});
    auto router = std::make_shared<http::Router>();
    router->get("/api/auth/rovoze/me", bind_context(ctx, get_rovoze_session));
    auto server = http::Server::bind(runtime, router, {});
    ASSERT_TRUE(server) << server.error().text;
    (*server)->start();

    // The one blocking thread waits until the test lets it go on.
    std::promise<void> go_on;
    std::shared_future<void> gone_on = go_on.get_future().share();
    auto busy = boost::asio::co_spawn(
        runtime.executor(),
        [&gone_on]() -> http::Task<fdn::Result<>> {
            auto ran = co_await http::try_run_blocking([&gone_on] { gone_on.wait(); });
            co_return ran;
        },
        boost::asio::use_future);
    ASSERT_TRUE(fdn::test::eventually([&] { return runtime.blocking_pool().jobs() == 1; }));

    auto reply = http_request((*server)->port(), "GET", "/api/auth/rovoze/me", {{"Authorization", "Bearer ok"}});
    EXPECT_EQ(reply.status, 200) << reply.body << reply.error;
    EXPECT_EQ(authority.request_count(), 1u);
    EXPECT_EQ(runtime.blocking_pool().jobs(), 1u);

    go_on.set_value();
    EXPECT_TRUE(busy.get());
}
