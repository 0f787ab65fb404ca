// Ctrl-C while catalog changes queue on their lock longer than the stop gives requests in progress:
// the stop ends the process with exit 0 whatever is still held or waited for as its event loops end,
// and every install it answered with 2xx is there after the next start.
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

#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "support/bundles.hpp"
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

// One re-diru over a catalog of 40,000 apps with 120 installs of 100 KB sent to it at once: each
// change rewrites the whole catalog, so most are still queued on the lock of catalog changes (or
// waiting for a deadline on it) when the stop has given requests in progress their time.
struct QueuedService {
    static constexpr int kInstalls = 120;
    fdn::test::TempDir tmp;
    std::string apps = tmp.path().string() + "/" + kApps;
    std::optional<ServiceProcess> svc;
    std::vector<std::string> ids;
    std::vector<std::future<HttpReply>> replies;

    void start() {
        tmp.write(kApps + "/catalog-by-category.json", general_catalog(40'000));
        fs::create_directories(apps + "/3-general");
        svc.emplace(ServiceProcess::start(tmp));
    }
    void send_installs() {
        for (int i = 0; i < kInstalls; ++i) {
            ids.push_back("new-" + std::to_string(100 + i));
            replies.push_back(std::async(std::launch::async, [this, id = ids.back()] {
                return svc->post("/api/zuzod/install?appId=" + id, noisy_bundle(id, 100'000),
                                 {{"Content-Type", "application/octet-stream"}});
            }));
        }
    }
    bool any_answered() {
        for (auto& r : replies)
            if (r.wait_for(0s) == std::future_status::ready) return true;
        return false;
    }
    // The installs answered with 2xx (once all are answered or cut off).
    std::vector<std::string> answered() {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            const HttpReply reply = replies[i].get();
            if (reply.status >= 200 && reply.status < 300) out.push_back(ids[i]);
        }
        return out;
    }
};

}  // namespace

// Ctrl-C at each one's first reply, three services at once, three times: the changes still queued
// when a service's event loops end are dropped with the lock held and waited for, in whatever order.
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
        std::vector<bool> stopped(services.size(), false);
        const auto given_up = std::chrono::steady_clock::now() + 120s;
        for (std::size_t left = services.size(); left > 0 && std::chrono::steady_clock::now() < given_up;) {
            for (std::size_t i = 0; i < services.size(); ++i) {
                if (stopped[i] || !services[i]->any_answered()) continue;
                services[i]->svc->send_signal(SIGINT);
                stopped[i] = true;
                --left;
            }
            std::this_thread::sleep_for(2ms);
        }
        for (std::size_t i = 0; i < services.size(); ++i) {
            SCOPED_TRACE("service " + std::to_string(i));
            auto& s = *services[i];
            ASSERT_TRUE(stopped[i]) << "no install was answered";
            EXPECT_EQ(s.svc->wait_exit(120s), 0) << s.svc->stderr_text();
            const auto answered = s.answered();
            EXPECT_FALSE(answered.empty());
            s.svc.reset();
            auto next = ServiceProcess::start(s.tmp);
            ASSERT_TRUE(next.wait_for_banner(120s)) << next.stderr_text();
            const auto now_listed = listed(s.apps);
            EXPECT_TRUE(now_listed.contains("listed-39999"));
            for (const auto& id : answered) {
                EXPECT_TRUE(now_listed.contains(id)) << id;
                EXPECT_TRUE(fs::exists(s.apps + "/3-general/" + id + "/app.zuzod")) << id;
            }
            EXPECT_EQ(next.stop(), 0);
        }
    }
}
