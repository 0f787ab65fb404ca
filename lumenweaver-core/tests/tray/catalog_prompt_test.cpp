// The update-needed prompt that a catalog ask in the pending tray file raises, in-process on the
// headless desktop: the poller's pass hands the ask over, a self-update ask runs a silent check
// against a fake release feed and words its one dialog by where the check ended, a provider ask opens
// the Sharing window before its dialog and checks nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "support/fake_gateway.hpp"
#include "support/feed_server.hpp"
#include "support/live_desktop.hpp"
#include "support/release_signer.hpp"
#include "support/shell_sandbox.hpp"
#include "tray/tray_intents.hpp"

namespace lwcore::test {
namespace {

namespace json = fdn::json;

constexpr const char* kAskFeedPath = "/v2/core/linux-x86_64/latest.json";
constexpr const char* kAskPackagePath = "/releases/core-2.0.0.tar.zst";
const std::string kSelfUpdateAsk = R"({"ask":"catalog-revision","action":"self-update","revisionId":"r-7"})";
const std::string kSelfUpdateDialog =
    "dialog Lumenweaver update needed: Rovoze Cloud published model catalog r-7, which this version of Lumenweaver "
    "cannot use yet.\n\n";
const std::string kCouldNotCheck =
    "Lumenweaver could not check for an update automatically. Use \"Check for Updates…\" from the menu, or report "
    "this to support.";

// A home whose worker config holds the device token "devtok", a gateway that gives the Sharing window
// its live panel, the shell's updater over a fake feed, and a running headless desktop per ask.
class CatalogPrompt : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(box_.home() / "worker" / "config.json", R"({"session":"devtok"})");
        gateway_.answer("/api/local/panel-ticket", {200, R"({"ticket":"pnl_t","panelPath":"/panel?ticket=pnl_t"})"});
    }
    // A stalled download lasts until its test ends it (FeedServer::end_stalls), however busy the machine.
    std::shared_ptr<UpdaterManager> updater_over(const FeedServer& feed, bool packaged) const {
        return std::make_shared<UpdaterManager>(UpdaterConfig{.feed_url = feed.base() + kAskFeedPath,
                                                              .public_key = signer_.public_key_base64(),
                                                              .current_version = "1.3.114",
                                                              .packaged = packaged,
                                                              .download_dir = box_.root() / "updates",
                                                              .stall = std::chrono::minutes(1)});
    }
    std::string signed_feed(const std::string& version, const FeedServer& packages) const {
        return json::to_compact(json::Value::ordered_object()
                                    .set("version", version)
                                    .set("url", packages.base() + kAskPackagePath)
                                    .set("signature", fdn::base64_encode(signer_.sign(package_, "version:" + version))));
    }
    void start() {
        live_.emplace();
        sharing_ = std::make_shared<SharingState>(
            platform::Environment::of({{"HOME", box_.home().string()},
                                       {"ROVOZE_WORKER_HOME", (box_.home() / "worker").string()},
                                       {"ROVOZE_GATEWAY_PORT", std::to_string(gateway_.port())}}));
        memory_.emplace();
    }
    // The outside writer leaves the ask; one pass of the poller hands it over and the prompt ends.
    void ask(const std::string& record, const std::shared_ptr<UpdaterManager>& updater) {
        write_file(box_.home() / ".rovoze" / "tray-pending.json", record);
        run_tray_intent_pass(live_->app(), tray_, sharing_, installation_, updater, *memory_);
        ASSERT_TRUE(live_->settle());
        live_->on_loop([](HeadlessDesktop&) {});
    }
    std::vector<std::string> dialogs() const {
        std::vector<std::string> out;
        for (const auto& line : live_->lines())
            if (line.starts_with("dialog")) out.push_back(line);
        return out;
    }

    ShellSandbox box_;
    FakeGateway gateway_{"devtok"};
    ReleaseSigner signer_;
    const std::string package_ = std::string(200'000, 'p') + "end";
    std::shared_ptr<const Installation> installation_ = std::make_shared<Installation>();
    std::shared_ptr<TrayAgentState> tray_ = std::make_shared<TrayAgentState>(std::make_shared<ServiceJobs>());
    std::optional<TrayIntentMemory> memory_;
    std::shared_ptr<SharingState> sharing_;
    std::optional<LiveDesktop> live_;
};

TEST_F(CatalogPrompt, ASelfUpdateAskIsWordedByWhereItsCheckEnded) {
    struct Case {
        const char* name;
        bool packaged;
        FeedAnswer feed;  // its body's version, or the answer itself
        const char* version;
        std::string ending;
        const char* status;
    } cases[] = {
        {"developer stage", false, {}, "2.0.0", kCouldNotCheck, "idle"},
        {"newer release", true, {}, "2.0.0",
         "A Lumenweaver update has been downloaded and will be installed when Lumenweaver restarts.", "downloaded"},
        {"same version", true, {}, "1.3.114",
         "No newer Lumenweaver release is available yet. Workers on this device stay on the current catalog until one "
         "is; please report this to support.",
         "not-available"},
        {"feed fails", true, {500, "down"}, nullptr, kCouldNotCheck, "error"},
    };
    for (const auto& c : cases) {
        FeedServer packages({{kAskPackagePath, {{200, package_}}}});
        FeedAnswer answer = c.version ? FeedAnswer{200, signed_feed(c.version, packages)} : c.feed;
        FeedServer feed({{kAskFeedPath, {answer}}});
        auto updater = updater_over(feed, c.packaged);
        start();
        ASSERT_NO_FATAL_FAILURE(ask(kSelfUpdateAsk, updater));
        EXPECT_EQ(live_->log_count("Rovoze catalog ask: SelfUpdate for revision r-7"), 1u) << c.name;
        // One dialog: the check's own dialogs stay silent.
        EXPECT_EQ(dialogs(), std::vector<std::string>{kSelfUpdateDialog + c.ending}) << c.name;
        EXPECT_EQ(updater->status().find("status")->as_string(), c.status) << c.name;
        EXPECT_EQ(feed.requests().size(), c.packaged ? 1u : 0u) << c.name;
        // Only a download that ended verified says so: the dialog came after it.
        EXPECT_EQ(updater->holds_update(), std::string(c.status) == "downloaded") << c.name;
        // The same ask again is not handed over a second time.
        ASSERT_NO_FATAL_FAILURE(ask(kSelfUpdateAsk, updater));
        EXPECT_EQ(dialogs().size(), 1u) << c.name;
    }
}

TEST_F(CatalogPrompt, ASelfUpdateAskDuringADownloadSaysItIsBeingDownloaded) {
    FeedAnswer stalled{200, package_, {}, package_.size() / 2, true};
    FeedServer packages({{kAskPackagePath, {stalled}}});
    FeedServer feed({{kAskFeedPath, {{200, signed_feed("2.0.0", packages)}}}});
    auto updater = updater_over(feed, true);
    start();
    auto first = std::async(std::launch::async, [&] { return run_update_check(live_->app(), *updater, false); });
    // Downloading, and the package's request has arrived (the status comes first).
    ASSERT_TRUE(live_->wait_until([&] {
        return updater->status().find("status")->as_string() == "downloading" && packages.requests().size() == 1;
    }));
    ASSERT_NO_FATAL_FAILURE(ask(kSelfUpdateAsk, updater));
    EXPECT_EQ(dialogs(), std::vector<std::string>{kSelfUpdateDialog + "A Lumenweaver update is being downloaded."});
    // The prompt's check found the updater busy and asked nothing of its own.
    EXPECT_EQ(feed.requests().size(), 1u);
    EXPECT_EQ(packages.requests().size(), 1u);
    // The peer closes the stalled download short of its length: it ends as a failure.
    packages.end_stalls();
    EXPECT_EQ(first.get().find("status")->as_string(), "error");
}

TEST_F(CatalogPrompt, AProviderAskOpensSharingBeforeItsDialogAndChecksNothing) {
    struct Row {
        std::string record, logged, dialog;
    } rows[] = {
        {R"({"ask":"catalog-revision","action":"install-provider-cli","revisionId":"r-7","providerId":"codex"})",
         "Rovoze catalog ask: InstallProviderCli for revision r-7",
         "Rovoze Cloud published model catalog r-7. It needs the codex command-line tool on this device."},
        {R"({"ask":"catalog-revision","action":"install-provider-cli","providerId":"  "})",
         "Rovoze catalog ask: InstallProviderCli for revision unknown",
         "Rovoze Cloud published model catalog a newer revision. It needs the a provider command-line tool on this "
         "device."},
    };
    const std::string sharing =
        "window-created sharing http://127.0.0.1:" + std::to_string(gateway_.port()) + "/panel?ticket=pnl_t";
    for (const auto& r : rows) {
        FeedServer feed({});
        auto updater = updater_over(feed, true);
        start();
        ASSERT_NO_FATAL_FAILURE(ask(r.record, updater));
        EXPECT_EQ(live_->log_count(r.logged), 1u) << r.record;
        const std::string dialog =
            "dialog Lumenweaver update needed: " + r.dialog + "\n\nOpen Rovoze Sharing to install it.";
        const auto lines = live_->lines();
        const auto window = std::find(lines.begin(), lines.end(), sharing);
        const auto shown = std::find(lines.begin(), lines.end(), dialog);
        ASSERT_NE(window, lines.end()) << r.record;
        ASSERT_NE(shown, lines.end()) << r.record;
        EXPECT_LT(window, shown) << r.record;
        EXPECT_TRUE(feed.requests().empty()) << r.record;
        EXPECT_EQ(updater->status().find("status")->as_string(), "idle") << r.record;
    }
}

}  // namespace
}  // namespace lwcore::test
