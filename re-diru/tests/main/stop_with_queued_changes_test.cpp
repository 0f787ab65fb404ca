// Ctrl-C while catalog changes queue on their lock: a queue that fits the drain is made and answered
// 200 in full; one that outlasts it is made while there is time and the rest answered 503 before any
// connection is cut. Either way the process ends with exit 0, and after the next start the apps
// installed are exactly those answered 200.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "support/bundles.hpp"
#include "support/child_processes.hpp"
#include "support/service_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace rediru::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kApps = "home/Documents/LWAgentApps";

// What the stop promises (docs/re-diru.md, "Shutting down"): requests in progress get 10 s, and
// catalog changes queued go on for 8 of them; what is left then is answered 503, and a change already
// writing the catalog is waited for however long it takes.
constexpr auto kDrain = 10s;
constexpr auto kRefusal = 8s;
// Past the last answer (or the drain, whichever is later) the service's stop ends within this: the
// 2 s its shutdown gives connections it had to cut to go, and a second for its runtime's threads and
// its state to end.
constexpr auto kEndMargin = 3s;
// What the test allows for steps it does not time: the first reply with every install taken, a
// service's exit after its signal. A client waits for its reply as long as the service lives: the
// service ends every connection as it exits, and the test ends a service still running at these
// bounds, so "none cut" is the service's doing, never the client's.
constexpr auto kTakenWithin = 120s;
constexpr auto kExitWithin = 120s;

std::set<std::string> listed(const std::string& apps_root) {
    std::set<std::string> ids;
    auto doc = json::parse_value(fdn::read_file(apps_root + "/catalog-by-category.json").value_or(""));
    if (!doc || !doc->find("categories")) return ids;
    for (const auto& category : doc->find("categories")->as_array())
        for (const auto& app : category.find("apps")->as_array()) ids.insert(app.find("appId")->as_string());
    return ids;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A client's reply and when it came.
struct Answer {
    HttpReply reply;
    Clock::time_point at;
};

// One re-diru over a catalog of `listed` apps with `installs` installs of `noise` bytes sent to it at
// once. Over 40,000 apps each change rewrites a large catalog, so most are still queued on the lock
// of catalog changes when the stop's drain ends.
struct QueuedService {
    int listed_apps = 40'000;
    int installs = 120;
    std::size_t noise = 100'000;
    fdn::test::TempDir tmp;
    std::string apps = tmp.path().string() + "/" + kApps;
    std::vector<std::string> ids;
    // Declared before the service, so that a service still running is ended before these are awaited.
    std::vector<std::future<Answer>> replies;
    std::optional<ServiceProcess> svc;
    std::optional<Clock::time_point> signalled;
    std::optional<int> exit_code;
    // When the service's own work had ended: its last thread but the one that exits gone (or the
    // process, if that came first); and when the process had ended. In between lies only the
    // process's exit, which under AddressSanitizer holds the leak check and the release of its heap.
    Clock::time_point done;
    Clock::time_point ended;

    void start(const EnvChanges& env = {}) {
        tmp.write(kApps + "/catalog-by-category.json", general_catalog(listed_apps));
        fs::create_directories(apps + "/3-general");
        svc.emplace(ServiceProcess::start(tmp, env));
    }
    void send_installs() {
        for (int i = 0; i < installs; ++i) {
            ids.push_back("new-" + std::to_string(100 + i));
            replies.push_back(std::async(std::launch::async, [port = svc->port(), id = ids.back(), noise = noise] {
                HttpReply reply = http_request(port, "POST", "/api/zuzod/install?appId=" + id,
                                               {{"Content-Type", "application/octet-stream"}},
                                               noisy_bundle(id, noise), std::chrono::milliseconds::zero());
                return Answer{std::move(reply), Clock::now()};
            }));
        }
    }
    // Once one is answered and every other one is being served (its upload staged), so that the
    // stop finds each one taken.
    bool first_answered_and_all_taken() {
        std::size_t answered = 0;
        for (auto& r : replies)
            if (r.wait_for(0s) == std::future_status::ready) ++answered;
        std::size_t staged = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(apps + "/_incoming", ec))
            if (e.path().filename().string().starts_with("new-")) ++staged;
        return answered > 0 && answered + staged >= replies.size();
    }
    // Ctrl-C.
    void stop() {
        signalled = Clock::now();
        svc->send_signal(SIGINT);
    }
    // Waits for the exit and notes when the service's work and the process ended; a service still
    // running at the bound is killed, so that its clients end.
    void wait_exit() {
        std::optional<Clock::time_point> alone;
        const auto given_up = Clock::now() + kExitWithin;
        while (!(exit_code = svc->wait_exit(0ms)) && Clock::now() < given_up) {
            if (!alone && svc->threads() == 1) alone = Clock::now();
            std::this_thread::sleep_for(2ms);
        }
        ended = Clock::now();
        done = alone.value_or(ended);
        if (!exit_code) {
            svc->send_signal(SIGKILL);
            (void)svc->wait_exit();
        }
    }
    // Every reply, in the order the installs were sent, once the service has ended; every one must
    // be answered 200, or 503 as the stop refuses, none cut without a reply.
    std::vector<Answer> all_answers() {
        std::vector<Answer> out;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            out.push_back(replies[i].get());
            const HttpReply& reply = out.back().reply;
            SCOPED_TRACE(ids[i]);
            if (reply.status != 200) {
                EXPECT_EQ(reply.status, 503) << reply.error;
                EXPECT_EQ(reply.body, R"({"error":"the service is stopping and takes no new work","ok":false})");
            }
        }
        return out;
    }
    std::set<std::string> answered_200(const std::vector<Answer>& answers) const {
        std::set<std::string> out;
        for (std::size_t i = 0; i < answers.size(); ++i)
            if (answers[i].reply.status == 200) out.insert(ids[i]);
        return out;
    }
    // After the next start: the installs listed, each with its bundle.
    std::set<std::string> installed_after_restart() {
        svc.reset();
        auto next = ServiceProcess::start(tmp);
        EXPECT_TRUE(next.wait_for_banner(120s)) << next.stderr_text();
        std::set<std::string> out;
        int kept = 0;
        for (const auto& id : listed(apps)) {
            if (id.starts_with("listed-")) ++kept;
            if (!id.starts_with("new-")) continue;
            out.insert(id);
            EXPECT_TRUE(fs::exists(apps + "/3-general/" + id + "/app.zuzod")) << id;
        }
        EXPECT_EQ(kept, listed_apps);
        EXPECT_EQ(next.stop(), 0);
        return out;
    }
};

// The latest moment a stop may end by its promise: the drain, or the last reply when a change writing
// the catalog (or a stall) carried the answers past it, and then the margin for the process to end.
Clock::time_point promised_end(const QueuedService& s, const std::vector<Answer>& answers) {
    Clock::time_point last = *s.signalled + kDrain;
    for (const auto& a : answers) last = std::max(last, a.at);
    return last + kEndMargin;
}

}  // namespace

// Ctrl-C at each one's first reply (every install taken), three services at once, three times: the
// queue outlasts the drain, so some installs are answered 200 and the rest 503, none is cut, each
// service ends with exit 0, its stop within what it promises (timed from its own signal to the end of
// its own work), and the apps installed are those answered 200.
TEST(StopWithQueuedChanges, CtrlCEndsWithExitZeroAndKeepsEveryAnsweredInstall) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<QueuedService>> services;
        for (int i = 0; i < 3; ++i) {
            services.push_back(std::make_unique<QueuedService>());
            services.back()->start();
        }
        for (auto& s : services) ASSERT_TRUE(s->svc->wait_for_banner(120s)) << s->svc->stderr_text();
        for (auto& s : services) s->send_installs();
        // Each service's exit is awaited on a thread of its own from its signal on, so that what the
        // test does for the others takes nothing from its clock.
        std::vector<std::future<void>> exits;
        const auto given_up = Clock::now() + kTakenWithin;
        while (exits.size() < services.size() && Clock::now() < given_up) {
            for (auto& s : services) {
                if (s->signalled || !s->first_answered_and_all_taken()) continue;
                s->stop();
                exits.push_back(std::async(std::launch::async, [&s = *s] { s.wait_exit(); }));
            }
            std::this_thread::sleep_for(2ms);
        }
        for (auto& e : exits) e.get();
        for (std::size_t i = 0; i < services.size(); ++i) {
            SCOPED_TRACE("service " + std::to_string(i));
            auto& s = *services[i];
            ASSERT_TRUE(s.signalled) << "no install was answered";
            EXPECT_EQ(s.exit_code, 0) << s.svc->stderr_text();
            const auto answers = s.all_answers();
            EXPECT_LE(s.done, promised_end(s, answers))
                << "the stop took " << seconds(s.done - *s.signalled) << " s (the process ended after "
                << seconds(s.ended - *s.signalled) << " s); its last reply came after "
                << seconds(promised_end(s, answers) - kEndMargin - *s.signalled) << " s";
            const auto answered = s.answered_200(answers);
            EXPECT_FALSE(answered.empty());
            EXPECT_LT(answered.size(), static_cast<std::size_t>(s.installs));
            EXPECT_EQ(s.installed_after_restart(), answered);
        }
    }
}

// Ctrl-C at the first reply (every install taken) while 24 installs of 1 MB each queue over a small
// catalog: the stop makes every one it has time for. How many that is depends on the machine, so the
// test holds the stop to its rule: an install is refused only when it could not be made by the
// refusal moment, 8 s after the signal, one change's time before it at the earliest (one change at a
// time holds the lock, so the longest time between two replies answered 200 is the longest a change
// took, up to a reply's own way to its client); a quiet machine makes all 24.
TEST(StopWithQueuedChanges, CtrlCMakesEveryQueuedInstallTheDrainHasTimeFor) {
    // A reply's way from the end of its change to its client on a loaded machine: the service's event
    // loop and the client's thread each waiting for a processor.
    constexpr auto kReplyWay = 2s;
    QueuedService s;
    s.listed_apps = 1;
    s.installs = 24;
    s.noise = 1'000'000;
    s.start();
    ASSERT_TRUE(s.svc->wait_for_banner(120s)) << s.svc->stderr_text();
    const auto sent = Clock::now();
    s.send_installs();
    ASSERT_TRUE(fdn::test::eventually([&] { return s.first_answered_and_all_taken(); }, kTakenWithin));
    s.stop();
    s.wait_exit();
    EXPECT_EQ(s.exit_code, 0) << s.svc->stderr_text();
    const auto answers = s.all_answers();
    std::vector<Clock::time_point> made{sent};
    for (const auto& a : answers)
        if (a.reply.status == 200) made.push_back(a.at);
    std::sort(made.begin(), made.end());
    Clock::duration longest{};
    for (std::size_t i = 1; i < made.size(); ++i) longest = std::max(longest, made[i] - made[i - 1]);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (answers[i].reply.status != 503) continue;
        EXPECT_GE(answers[i].at, *s.signalled + kRefusal - longest - kReplyWay)
            << s.ids[i] << " was refused " << seconds(answers[i].at - *s.signalled)
            << " s after the signal, while a change took at most " << seconds(longest) << " s";
    }
    EXPECT_EQ(s.installed_after_restart(), s.answered_200(answers));
}

// Ctrl-C with installs queued over a large catalog, then the whole process stalls (SIGSTOP, as a
// disk or machine that stops for a while) from just after a change began its catalog write, before
// the refusal moment, to past the moment the stop cuts connections; a second SIGTERM comes during the
// stop. The change in its write is made and answered 200, every other client is answered 200 or 503
// (none cut: the clients wait as long as the service lives), the stop ends with exit 0, later by the
// stall, and the apps installed are those answered 200.
TEST(StopWithQueuedChanges, AStallAcrossTheCutKeepsEveryChangeInItsWriteAndAnswersTheRest) {
    if (!fdn::crash_points_built()) GTEST_SKIP() << "built without LW_CRASH_POINTS";
    QueuedService s;
    s.installs = 40;
    const std::string trace = s.tmp.path().string() + "/points.trace";
    s.start({{"LW_CRASH_TRACE", trace}});
    ASSERT_TRUE(s.svc->wait_for_banner(120s)) << s.svc->stderr_text();
    s.send_installs();
    ASSERT_TRUE(fdn::test::eventually([&] { return s.first_answered_and_all_taken(); }, kTakenWithin));
    s.stop();
    const auto signalled = *s.signalled;

    // The stall begins as the next change passes into its write 5 s into the stop (or at 7.6 s
    // without one), and lasts until a second past the cut at 10 s. On a loaded machine the stop may
    // have ended first, having refused what it had no time for: then there is nothing to stall.
    std::this_thread::sleep_until(signalled + 5s);
    auto writes = [&] { return trace_passings(trace, "catalog.change.writing"); };
    const std::size_t writing = writes();
    while (Clock::now() < signalled + 7600ms && writes() == writing && !s.svc->wait_exit(0ms))
        std::this_thread::sleep_for(1ms);
    s.svc->send_signal(SIGSTOP);
    ASSERT_TRUE(fdn::test::eventually([&] { return all_threads_stopped(s.svc->pid()) || s.svc->wait_exit(0ms); }));
    std::this_thread::sleep_until(signalled + kDrain + 1s);
    s.svc->send_signal(SIGCONT);
    s.svc->send_signal(SIGTERM);

    s.wait_exit();
    EXPECT_EQ(s.exit_code, 0) << s.svc->stderr_text();
    const auto answers = s.all_answers();
    EXPECT_EQ(s.installed_after_restart(), s.answered_200(answers));
}
