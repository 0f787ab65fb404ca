// Ctrl-C while catalog changes queue on their lock: a queue that fits the drain is made and answered
// 200 in full; one that outlasts it is made while there is time and the rest answered 503 before any
// connection is cut. Either way the process ends with exit 0, and after the next start the apps
// installed are exactly those answered 200.
#include <gtest/gtest.h>
#include <signal.h>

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

const std::string kApps = "home/Documents/LWAgentApps";

std::set<std::string> listed(const std::string& apps_root) {
    std::set<std::string> ids;
    auto doc = json::parse_value(fdn::read_file(apps_root + "/catalog-by-category.json").value_or(""));
    if (!doc || !doc->find("categories")) return ids;
    for (const auto& category : doc->find("categories")->as_array())
        for (const auto& app : category.find("apps")->as_array()) ids.insert(app.find("appId")->as_string());
    return ids;
}

// One re-diru over a catalog of `listed` apps with `installs` installs of `noise` bytes sent to it at
// once. Over 40,000 apps each change rewrites a large catalog, so most are still queued on the lock
// of catalog changes when the stop's drain ends.
struct QueuedService {
    int listed_apps = 40'000;
    int installs = 120;
    std::size_t noise = 100'000;
    fdn::test::TempDir tmp;
    std::string apps = tmp.path().string() + "/" + kApps;
    std::optional<ServiceProcess> svc;
    std::vector<std::string> ids;
    std::vector<std::future<HttpReply>> replies;

    void start(const EnvChanges& env = {}) {
        tmp.write(kApps + "/catalog-by-category.json", general_catalog(listed_apps));
        fs::create_directories(apps + "/3-general");
        svc.emplace(ServiceProcess::start(tmp, env));
    }
    void send_installs() {
        for (int i = 0; i < installs; ++i) {
            ids.push_back("new-" + std::to_string(100 + i));
            replies.push_back(std::async(std::launch::async, [this, id = ids.back()] {
                return svc->post("/api/zuzod/install?appId=" + id, noisy_bundle(id, noise),
                                 {{"Content-Type", "application/octet-stream"}});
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
    // The installs answered 200, once all are answered; every other one must have been answered 503
    // as the stop refuses, none cut without a reply.
    std::set<std::string> answered() {
        std::set<std::string> out;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            const HttpReply reply = replies[i].get();
            SCOPED_TRACE(ids[i]);
            if (reply.status == 200) {
                out.insert(ids[i]);
            } else {
                EXPECT_EQ(reply.status, 503) << reply.error;
                EXPECT_EQ(reply.body, R"({"error":"the service is stopping and takes no new work","ok":false})");
            }
        }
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

}  // namespace

// Ctrl-C at each one's first reply (every install taken), three services at once, three times: the
// queue outlasts the drain, so some installs are answered 200 and the rest 503, none is cut, each
// service ends within 15 s of its signal with exit 0, and the apps installed are those answered 200.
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
        std::vector<std::optional<std::chrono::steady_clock::time_point>> stopped(services.size());
        const auto given_up = std::chrono::steady_clock::now() + 120s;
        for (std::size_t left = services.size(); left > 0 && std::chrono::steady_clock::now() < given_up;) {
            for (std::size_t i = 0; i < services.size(); ++i) {
                if (stopped[i] || !services[i]->first_answered_and_all_taken()) continue;
                services[i]->svc->send_signal(SIGINT);
                stopped[i] = std::chrono::steady_clock::now();
                --left;
            }
            std::this_thread::sleep_for(2ms);
        }
        for (std::size_t i = 0; i < services.size(); ++i) {
            SCOPED_TRACE("service " + std::to_string(i));
            auto& s = *services[i];
            ASSERT_TRUE(stopped[i]) << "no install was answered";
            EXPECT_EQ(s.svc->wait_exit(120s), 0) << s.svc->stderr_text();
            EXPECT_LT(std::chrono::steady_clock::now() - *stopped[i], 15s);
            const auto answered = s.answered();
            EXPECT_FALSE(answered.empty());
            EXPECT_LT(answered.size(), static_cast<std::size_t>(s.installs));
            EXPECT_EQ(s.installed_after_restart(), answered);
        }
    }
}

// Ctrl-C at the first reply (every install taken) while 24 installs of 1 MB each queue over a small
// catalog: the drain has time for all of them, so every one is made and answered 200.
TEST(StopWithQueuedChanges, CtrlCMakesEveryQueuedInstallTheDrainHasTimeFor) {
    QueuedService s;
    s.listed_apps = 1;
    s.installs = 24;
    s.noise = 1'000'000;
    s.start();
    ASSERT_TRUE(s.svc->wait_for_banner(120s)) << s.svc->stderr_text();
    s.send_installs();
    ASSERT_TRUE(fdn::test::eventually([&] { return s.first_answered_and_all_taken(); }, 120s));
    s.svc->send_signal(SIGINT);
    EXPECT_EQ(s.svc->wait_exit(120s), 0) << s.svc->stderr_text();
    const auto answered = s.answered();
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(s.installs));
    EXPECT_EQ(s.installed_after_restart(), answered);
}

// Ctrl-C with installs queued over a large catalog, then the whole process stalls (SIGSTOP, as a
// disk or machine that stops for a while) from just after a change began its catalog write, before
// the refusal moment, to past the moment the stop cuts connections; a second SIGTERM comes during the
// stop. The change in its write is made and answered 200, every other client is answered 200 or 503
// (none cut), the stop ends with exit 0, later by the stall, and the apps installed are those
// answered 200.
TEST(StopWithQueuedChanges, AStallAcrossTheCutKeepsEveryChangeInItsWriteAndAnswersTheRest) {
    if (!fdn::crash_points_built()) GTEST_SKIP() << "built without LW_CRASH_POINTS";
    QueuedService s;
    s.installs = 40;
    const std::string trace = s.tmp.path().string() + "/points.trace";
    s.start({{"LW_CRASH_TRACE", trace}});
    ASSERT_TRUE(s.svc->wait_for_banner(120s)) << s.svc->stderr_text();
    s.send_installs();
    ASSERT_TRUE(fdn::test::eventually([&] { return s.first_answered_and_all_taken(); }, 120s));
    const auto signalled = std::chrono::steady_clock::now();
    s.svc->send_signal(SIGINT);

    // The stall begins as the next change passes into its write 5 s into the stop (or at 7.6 s
    // without one), and lasts until a second past the cut at 10 s. On a loaded machine the stop may
    // have ended first, having refused what it had no time for: then there is nothing to stall.
    std::this_thread::sleep_until(signalled + 5s);
    auto writes = [&] { return trace_passings(trace, "catalog.change.writing"); };
    const std::size_t writing = writes();
    while (std::chrono::steady_clock::now() < signalled + 7600ms && writes() == writing && !s.svc->wait_exit(0ms))
        std::this_thread::sleep_for(1ms);
    s.svc->send_signal(SIGSTOP);
    ASSERT_TRUE(fdn::test::eventually([&] { return all_threads_stopped(s.svc->pid()) || s.svc->wait_exit(0ms); }));
    std::this_thread::sleep_until(signalled + 11s);
    s.svc->send_signal(SIGCONT);
    s.svc->send_signal(SIGTERM);

    EXPECT_EQ(s.svc->wait_exit(120s), 0) << s.svc->stderr_text();
    const auto answered = s.answered();
    EXPECT_EQ(s.installed_after_restart(), answered);
}
