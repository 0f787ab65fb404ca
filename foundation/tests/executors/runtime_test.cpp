#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "foundation/fs.hpp"
#include "foundation/http_client.hpp"
#include "foundation/http_server.hpp"
#include "foundation/outbound.hpp"
#include "foundation/process.hpp"
#include "support/eventually.hpp"

using namespace fdn::http;
using fdn::test::eventually;
using namespace std::chrono_literals;

namespace {

std::expected<fdn::HttpResponse, fdn::HttpError> get(const std::string& url) {
    fdn::HttpRequest r;
    r.url = url;
    r.total_timeout = 20s;
    return fdn::http_request(r);
}

std::string_view role_name(ThreadRole r) {
    switch (r) {
        case ThreadRole::io: return "io";
        case ThreadRole::blocking: return "blocking";
        case ThreadRole::outbound: return "outbound";
        case ThreadRole::other: break;
    }
    return "other";
}

struct Served {
    std::unique_ptr<Server> server;
    std::string base;
};

Served serve(Runtime& rt, std::shared_ptr<Router> router) {
    auto server = Server::bind(rt, std::move(router), ServerOptions{});
    if (!server) {
        ADD_FAILURE() << server.error().text;
        return {};
    }
    (*server)->start();
    std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
    return {std::move(*server), base};
}

}  // namespace

// A service that stops while a request's blocking job runs: the server gives up on the request,
// the runtime refuses new pool work at once, and its destruction waits for the job before it
// frees the event loop the job will resume into.
TEST(RuntimeStop, DestructionWaitsForTheRunningJobAndRefusesNewWork) {
    std::latch started(1), release(1);
    std::atomic<bool> job_done{false};
    auto runtime = std::make_unique<Runtime>(2);
    auto router = std::make_shared<Router>();
    router->get("/wait", [&](Request&) -> Task<Response> {
        co_await run_blocking([&] {
            started.count_down();
            release.wait();
            job_done = true;
        });
        co_return Response::text(200, "done");
    });
    auto served = serve(*runtime, router);
    auto reply = std::async(std::launch::async, [&] { return get(served.base + "/wait"); });
    started.wait();

    EXPECT_FALSE(served.server->shutdown(50ms));
    EXPECT_FALSE(runtime->drain(50ms));
    EXPECT_TRUE(runtime->stopping());
    EXPECT_EQ(runtime->blocking_pool().jobs(), 1u);

    // Work asked for once stopping has begun fails at once, with a value where the API has one.
    auto refused = boost::asio::co_spawn(
        runtime->executor(),
        []() -> Task<std::vector<std::string>> {
            std::vector<std::string> out;
            auto blocking = co_await try_run_blocking([] { return 1; });
            out.push_back(blocking ? "ran" : blocking.error().code + " " + std::to_string(blocking.error().status));
            auto outbound = co_await run_outbound([] {});
            out.push_back(outbound ? "ran" : outbound.error().code);
            try {
                co_await run_blocking([] {});
                out.push_back("ran");
            } catch (const RuntimeStopping& e) {
                out.push_back(e.what());
            }
            co_return out;
        },
        boost::asio::use_future);
    ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(refused.get(), (std::vector<std::string>{"runtime_stopping 503", "runtime_stopping",
                                                       "the service is stopping and takes no new work"}));

    std::atomic<bool> destroyed{false};
    auto ending = std::async(std::launch::async, [&] {
        served.server.reset();
        runtime.reset();
        destroyed = true;
    });
    EXPECT_EQ(ending.wait_for(300ms), std::future_status::timeout);
    EXPECT_FALSE(destroyed);
    EXPECT_FALSE(job_done);
    release.count_down();
    ASSERT_EQ(ending.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(job_done);
    reply.get();  // answered or cut off, but ended
}

// A job that outlives the stop wait does not hold the program forever: the runtime lets it be and
// keeps what it may touch.
TEST(RuntimeStop, AJobBeyondTheStopWaitIsLeftRunning) {
    std::latch started(1), release(1);
    std::atomic<bool> job_done{false};
    auto runtime = std::make_unique<Runtime>(RuntimeOptions{.io_threads = 1, .stop_wait = 100ms});
    boost::asio::co_spawn(
        runtime->executor(),
        [&]() -> Task<void> {
            co_await run_blocking([&] {
                started.count_down();
                release.wait();
                job_done = true;
            });
        },
        boost::asio::detached);
    started.wait();
    auto t0 = std::chrono::steady_clock::now();
    runtime.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(job_done);
    release.count_down();
    EXPECT_TRUE(eventually([&] { return job_done.load(); }));
}

// Outbound calls have threads of their own: a blocking pool full of stuck work does not delay them.
TEST(RuntimePools, OutboundCallsRunWhileTheBlockingPoolIsFull) {
    Runtime runtime(RuntimeOptions{.io_threads = 2, .blocking = {.max_threads = 2, .keep_idle = 0}});
    std::latch release(1);
    auto router = std::make_shared<Router>();
    router->get("/hello", [](Request&) -> Task<Response> { co_return Response::text(200, "hi"); });
    router->get("/stuck", [&](Request&) -> Task<Response> {
        auto r = co_await try_run_blocking([&] { release.wait(); });
        co_return Response::text(r ? 200 : 503, "unstuck");
    });
    std::string base;
    router->get("/relay", [&](Request&) -> Task<Response> {
        auto r = co_await run_outbound([&] { return get(base + "/hello"); });
        if (!r) co_return Response::text(503, r.error().text);
        if (!*r) co_return Response::text(502, r->error().text);
        co_return Response::text((*r)->status, (*r)->body + " via " + std::string(role_name(current_thread_role())));
    });
    auto served = serve(runtime, router);
    base = served.base;

    std::vector<std::future<std::expected<fdn::HttpResponse, fdn::HttpError>>> stuck;
    for (int i = 0; i < 3; ++i) stuck.push_back(std::async(std::launch::async, [&] { return get(base + "/stuck"); }));
    ASSERT_TRUE(eventually([&] { return runtime.blocking_pool().jobs() == 3; }));
    EXPECT_EQ(runtime.blocking_pool().threads(), 2u);

    auto relayed = get(base + "/relay");
    ASSERT_TRUE(relayed) << relayed.error().text;
    EXPECT_EQ(relayed->status, 200);
    EXPECT_EQ(relayed->body, "hi via io");

    release.count_down();
    for (auto& s : stuck) {
        auto r = s.get();
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->status, 200);
    }
    served.server->shutdown(5s);
}

// An outbound exchange with a loopback peer that refuses the connection ends on the calling I/O
// thread; one the peer takes goes on the outbound pool; once the runtime stops, neither is tried.
TEST(RuntimePools, ARefusedLoopbackExchangeNeedsNoPool) {
    Runtime runtime(2);
    auto router = std::make_shared<Router>();
    router->get("/hello", [](Request&) -> Task<Response> { co_return Response::text(200, "hi"); });
    auto served = serve(runtime, router);
    int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // bound, never listening
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string refusing = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

    auto exchange = [&](std::string url) {
        return boost::asio::co_spawn(
            runtime.executor(),
            [url]() -> Task<std::string> {
                fdn::HttpRequest request;
                request.url = url;
                auto read = [](std::expected<fdn::HttpResponse, fdn::HttpError> answer) {
                    return std::string(role_name(current_thread_role())) + " " +
                           (answer ? answer->body : std::to_string(answer.error().os_errno));
                };
                auto done = co_await exchange_outbound(std::move(request), read);
                co_return done ? *done : done.error().code;
            },
            boost::asio::use_future);
    };
    struct Case {
        std::string url;
        std::string seen;
    } cases[] = {
        {refusing, "io " + std::to_string(ECONNREFUSED)},
        {served.base + "/hello", "outbound hi"},
    };
    for (const auto& c : cases) {
        auto seen = exchange(c.url);
        ASSERT_EQ(seen.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(seen.get(), c.seen) << c.url;
    }
    served.server->shutdown(5s);
    runtime.begin_stop();
    auto late = exchange(refusing);
    ASSERT_EQ(late.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(late.get(), "runtime_stopping");
    ::close(closed);
}

// A program waits for its stop signals on a thread of its own; a worker started while the asking
// thread still took them (a start-up's submit) must not take one and end the process without its
// shutdown.
TEST(RuntimePools, WorkersNeverTakeTheStopSignals) {
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, s);
    ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &stops, &before), 0);
    WorkerPool pool("lw-test", ThreadRole::blocking, {.max_threads = 1});
    std::promise<sigset_t> seen;
    WorkerPool::Job job = [&] {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        seen.set_value(mask);
    };
    ASSERT_TRUE(pool.submit(job));
    const sigset_t mask = seen.get_future().get();
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) EXPECT_EQ(sigismember(&mask, s), 1) << s;
    // The asking thread's own mask is as it was.
    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGINT), 0);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(RuntimePools, APoolGrowsToItsCapAndLetsExtraIdleThreadsGo) {
    WorkerPool pool("lw-test", ThreadRole::blocking, {.max_threads = 3, .keep_idle = 1, .idle_retire = 50ms});
    EXPECT_EQ(pool.threads(), 0u);  // threads start with the first work
    std::latch release(1);
    std::atomic<int> running{0};
    for (int i = 0; i < 5; ++i) {
        WorkerPool::Job job = [&] {
            ++running;
            release.wait();
        };
        ASSERT_TRUE(pool.submit(job));
    }
    ASSERT_TRUE(eventually([&] { return running == 3; }));
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(pool.jobs(), 5u);
    release.count_down();
    EXPECT_TRUE(pool.wait_drained(10s));
    EXPECT_EQ(running, 5);
    EXPECT_TRUE(eventually([&] { return pool.threads() == 1; }));

    pool.begin_stop();
    bool ran = false;
    WorkerPool::Job late = [&] { ran = true; };
    EXPECT_FALSE(pool.submit(late));
    ASSERT_TRUE(late);  // handed back untouched
    late();
    EXPECT_TRUE(ran);
}

// The role of each thread that runs a handler's work: I/O threads for the handler itself under a
// Runtime, the caller's own thread under handle_blocking.
TEST(ThreadRoles, HandlersAndTheirWorkKnowWhereTheyRun) {
    auto router = std::make_shared<Router>();
    router->get("/roles", [](Request&) -> Task<Response> {
        std::string out(role_name(current_thread_role()));
        out += "/" + std::string(*co_await try_run_blocking([] { return role_name(current_thread_role()); }));
        out += "/" + std::string(*co_await run_outbound([] { return role_name(current_thread_role()); }));
        co_return Response::text(200, out);
    });
    Runtime runtime(2);
    auto served = serve(runtime, router);
    struct Case {
        const char* how;
        std::function<std::string()> call;
        const char* roles;
    } cases[] = {
        {"Runtime", [&] { return get(served.base + "/roles").value().body; }, "io/blocking/outbound"},
        {"handle_blocking",
         [&] {
             auto req = Request::make("GET", "/roles");
             return handle_blocking(*router, req).body;
         },
         "other/blocking/outbound"},
    };
    for (auto& c : cases) EXPECT_EQ(c.call(), c.roles) << c.how;
    served.server->shutdown(5s);
}

TEST(ThreadRoles, BlockingHelpersAbortOnAnIoThreadInCheckedBuilds) {
#if !defined(FDN_CHECK_THREAD_ROLES)
    GTEST_SKIP() << "thread role checks are built into Debug builds";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        std::function<void()> call;
    } cases[] = {
        {"fdn::read_file", [] { (void)fdn::read_file("/dev/null"); }},
        {"fdn::run_process", [] { (void)fdn::run_process(fdn::ProcessSpec{.program = "true"}); }},
        {"fdn::http_request", [] { (void)get("http://127.0.0.1:9/"); }},
    };
    for (auto& c : cases) {
        EXPECT_DEATH(
            {
                Runtime runtime(1);
                auto done = boost::asio::co_spawn(
                    runtime.executor(),
                    [&]() -> Task<void> {
                        c.call();
                        co_return;
                    },
                    boost::asio::use_future);
                done.wait_for(10s);
            },
            std::string(c.what) + " called on an I/O thread")
            << c.what;
    }
#endif
}
