#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "foundation/http_client.hpp"
#include "foundation/http_server.hpp"
#include "support/eventually.hpp"

using namespace fdn::http;
using fdn::test::eventually;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Queues waiters 0..n-1 on `mutex` in that order; each appends its number to `order` once it holds
// the lock.
std::vector<std::future<void>> queue_waiters(Runtime& rt, AsyncMutex& mutex, int n, std::mutex& mu,
                                             std::vector<int>& order) {
    std::vector<std::future<void>> done;
    for (int i = 0; i < n; ++i) {
        done.push_back(asio::co_spawn(
            rt.executor(),
            [&mutex, &mu, &order, i]() -> Task<void> {
                auto guard = co_await mutex.lock();
                std::lock_guard lk(mu);
                order.push_back(i);
            },
            asio::use_future));
        if (!eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); })) {
            ADD_FAILURE() << "waiter " << i << " did not queue";
            break;
        }
    }
    return done;
}

}  // namespace

// 64 coroutines wait behind a holder on a runtime of two I/O threads; requests are still answered
// at once, and the waiters get the lock in the order they asked.
TEST(AsyncMutex, WaitersHoldNoThreadAndGetTheLockInOrder) {
    Runtime rt(2);
    auto router = std::make_shared<Router>();
    router->get("/hello", [](Request&) -> Task<Response> { co_return Response::text(200, "hi"); });
    auto server = Server::bind(rt, router, ServerOptions{});
    ASSERT_TRUE(server) << server.error().text;
    (*server)->start();

    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder);
    std::mutex mu;
    std::vector<int> order;
    auto done = queue_waiters(rt, mutex, 64, mu, order);
    ASSERT_EQ(mutex.waiting(), 64u);

    fdn::HttpRequest ping;
    ping.url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/hello";
    ping.total_timeout = 2s;
    auto reply = fdn::http_request(ping);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->body, "hi");
    EXPECT_FALSE(mutex.try_lock());  // a newcomer does not pass the queue

    holder.reset();
    for (auto& d : done) ASSERT_EQ(d.wait_for(10s), std::future_status::ready);
    std::vector<int> expected(64);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(mutex.locked());
    (*server)->shutdown(5s);
}

// Holders suspend inside the lock (and resume on any of four threads); no two are ever inside at once.
TEST(AsyncMutex, HoldersNeverOverlap) {
    Runtime rt(4);
    AsyncMutex mutex;
    int inside = 0, most_inside = 0, total = 0;  // guarded by the mutex alone
    std::vector<std::future<void>> done;
    for (int w = 0; w < 16; ++w) {
        done.push_back(asio::co_spawn(
            rt.executor(),
            [&]() -> Task<void> {
                for (int i = 0; i < 50; ++i) {
                    auto guard = co_await mutex.lock();
                    most_inside = std::max(most_inside, ++inside);
                    auto ex = co_await asio::this_coro::executor;
                    co_await asio::post(ex, asio::use_awaitable);
                    ++total;
                    --inside;
                }
            },
            asio::use_future));
    }
    for (auto& d : done) ASSERT_EQ(d.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(total, 800);
    EXPECT_EQ(most_inside, 1);
}

// A runtime that ends with coroutines waiting destroys them; they leave the queue, and one that had
// just been handed the lock passes it on, so the mutex stays usable.
TEST(AsyncMutex, WaitersOfAnEndedRuntimeLeaveTheQueue) {
    struct Case {
        const char* name;
        bool release_after_stop;  // hand the lock to a waiter that can no longer resume
    } cases[] = {{"still held", false}, {"handed to a waiter", true}};
    for (auto& c : cases) {
        AsyncMutex mutex;
        auto holder = mutex.try_lock();
        std::mutex mu;
        std::vector<int> order;
        {
            Runtime rt(1);
            auto done = queue_waiters(rt, mutex, 3, mu, order);
            rt.stop();
            if (c.release_after_stop) holder.reset();
        }
        EXPECT_EQ(mutex.waiting(), 0u) << c.name;
        EXPECT_TRUE(order.empty()) << c.name;
        holder.reset();
        EXPECT_FALSE(mutex.locked()) << c.name;
        EXPECT_TRUE(mutex.try_lock()) << c.name;
    }
}

// A wait with a deadline gives up once it has passed, leaving the queue; a waiter behind it whose
// deadline has not passed moves up and gets the lock when it is released. The brief wait's deadline
// must not pass before the patient one has queued behind it: on a machine too busy for that, the try
// is made again with a deadline four times as long.
TEST(AsyncMutex, AWaitWithADeadlineGivesUpAndLeavesTheQueue) {
    Runtime rt(2);
    AsyncMutex mutex;
    auto wait_until = [&](std::chrono::steady_clock::duration bound) {
        return asio::co_spawn(
            rt.executor(),
            [&mutex, deadline = std::chrono::steady_clock::now() + bound]() -> Task<bool> {
                auto guard = co_await mutex.lock_until(deadline);
                co_return guard.has_value();
            },
            asio::use_future);
    };
    for (std::chrono::milliseconds bound = 200ms;; bound *= 4) {
        ASSERT_LT(bound, 60s) << "the brief wait never stayed queued until the patient one came";
        SCOPED_TRACE("brief wait of " + std::to_string(bound.count()) + " ms");
        auto holder = mutex.try_lock();
        ASSERT_TRUE(holder);
        auto brief = wait_until(bound);
        const auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1 || ready(brief); }));
        if (ready(brief)) continue;
        auto patient = wait_until(600s);
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2 || ready(brief); }));
        if (mutex.waiting() != 2) {
            // The brief wait gave up first: the patient one takes the lock and leaves it.
            holder.reset();
            ASSERT_EQ(patient.wait_for(30s), std::future_status::ready);
            ASSERT_TRUE(eventually([&] { return !mutex.locked(); }));
            continue;
        }

        ASSERT_EQ(brief.wait_for(30s), std::future_status::ready);
        EXPECT_FALSE(brief.get());
        EXPECT_EQ(mutex.waiting(), 1u);
        EXPECT_EQ(patient.wait_for(300ms), std::future_status::timeout);
        holder.reset();
        ASSERT_EQ(patient.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(patient.get());
        EXPECT_FALSE(mutex.locked());
        break;
    }
}

// A runtime that ends while a coroutine holds the lock and others wait for it, with and without a
// deadline, on any of its loops: ending destroys the holder and the waiters in whatever order their
// frames go, the holder's guard passing the lock on as it goes. Nothing reaches a waiter that is
// gone or can no longer take the lock, nobody resumes, and the mutex ends free and empty.
TEST(AsyncMutex, ARuntimeEndsWhateverHoldsAndWaitsForTheLock) {
    struct Case {
        const char* name;
        unsigned threads;
        bool deadlines_first;  // the waits with a deadline queue before the plain ones
    } cases[] = {
        {"one loop, deadlines first", 1, true},
        {"one loop, plain waits first", 1, false},
        {"two loops", 2, true},
        {"four loops", 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncMutex mutex;
        std::atomic<int> resumed{0};
        {
            Runtime rt(c.threads);
            // The holder keeps the lock across a wait that outlasts the runtime.
            asio::co_spawn(
                rt.executor(),
                [&mutex]() -> Task<void> {
                    auto guard = co_await mutex.lock();
                    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
                    co_await forever.async_wait(asio::use_awaitable);
                },
                asio::detached);
            ASSERT_TRUE(eventually([&] { return mutex.locked(); }));
            for (int i = 0; i < 8; ++i) {
                const bool deadline = (i < 4) == c.deadlines_first;
                asio::co_spawn(
                    rt.executor(),
                    [&mutex, &resumed, deadline]() -> Task<void> {
                        if (deadline) {
                            auto guard = co_await mutex.lock_until(std::chrono::steady_clock::now() + 600s);
                        } else {
                            auto guard = co_await mutex.lock();
                        }
                        ++resumed;
                    },
                    asio::detached);
                ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
            }
        }
        EXPECT_EQ(resumed.load(), 0);
        EXPECT_EQ(mutex.waiting(), 0u);
        EXPECT_FALSE(mutex.locked());
        EXPECT_TRUE(mutex.try_lock());
    }
}
