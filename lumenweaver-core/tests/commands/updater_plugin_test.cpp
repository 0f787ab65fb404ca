// The updater plugin's commands as pages call them, over the shell's updater record and a fake release
// feed on loopback: they answer from workers, so a feed that hangs holds up no other command, and
// what they download is held only once it verifies.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "command_bench.hpp"
#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "support/eventually.hpp"
#include "support/feed_server.hpp"
#include "support/release_signer.hpp"

namespace lwcore {
namespace {

namespace json = fdn::json;
using test::FeedAnswer;
using test::FeedServer;

constexpr const char* kPluginFeedPath = "/v2/core/linux-x86_64/latest.json";
constexpr const char* kPluginPackagePath = "/releases/core.tar.zst";
const std::string kPluginHome = "lwui://localhost/index.html";

// Bounded polling: a loaded machine may be slow, a hung peer ends the wait.
bool plugin_poll_until(const std::function<bool()>& ready) {
    return fdn::test::eventually(ready);
}

class UpdaterPlugin : public ::testing::Test {
protected:
    UpdaterConfig config_over(const FeedServer& feed, bool packaged) const {
        return UpdaterConfig{.feed_url = feed.base() + kPluginFeedPath,
                             .public_key = signer_.public_key_base64(),
                             .current_version = "1.3.114",
                             .packaged = packaged,
                             .download_dir = dir_ / "updates"};
    }
    std::string release(const std::string& version, const FeedServer& packages, const std::string& signed_for,
                        const test::ReleaseSigner& by) const {
        return json::to_compact(json::Value::ordered_object()
                                    .set("version", version)
                                    .set("url", packages.base() + kPluginPackagePath)
                                    .set("signature", fdn::base64_encode(by.sign(package_, "version:" + signed_for))));
    }
    static std::string status_of(test::CommandBench& bench) {
        auto doc = json::parse_value(bench.call("home", "update_status").substr(3));
        return doc ? doc->find("status")->as_string() : "unreadable";
    }

    fdn::test::TempDir dir_{"lw-updater-plugin"};
    test::ReleaseSigner signer_;
    test::ReleaseSigner other_signer_;
    const std::string package_ = std::string(100'000, 'q') + "end";
};

TEST_F(UpdaterPlugin, AHangingFeedHoldsUpNoOtherCommand) {
    std::optional<FeedServer> feed(std::in_place, std::map<std::string, std::vector<FeedAnswer>>{
                                                      {kPluginFeedPath, {{200, R"({"version":)", {}, 5, true}}}});
    test::CommandBench bench({.updater = config_over(*feed, true)});
    bench.open_window("home", kPluginHome);
    auto check = std::async(std::launch::async, [&] { return bench.call("home", "plugin:updater|check"); });
    ASSERT_TRUE(plugin_poll_until([&] { return feed->requests().size() == 1; }));
    // The loop answers meanwhile, a framework command and a shell command alike.
    EXPECT_EQ(bench.call("home", "plugin:app|name"), "ok \"Lumenweaver\"");
    EXPECT_EQ(status_of(bench), "idle");
    EXPECT_EQ(check.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // The feed goes away mid-answer: the check ends, as a failure.
    feed.reset();
    EXPECT_TRUE(check.get().starts_with("error update check failed: ")) << check.get();
}

TEST_F(UpdaterPlugin, EachOperationGoesThroughTheUpdaterRecord) {
    std::string flipped = package_;
    flipped[10] ^= 1;
    struct Case {
        const char* name;
        bool packaged;
        const char* version;
        const char* signed_for;
        std::string served;  // the package
        const char* command;
        std::string answer;
        const char* status;  // the record's afterwards
        bool other_key = false;
    } cases[] = {
        {"check, newer", true, "2.0.0", "2.0.0", package_, "plugin:updater|check",
         R"(ok {"version":"2.0.0","releaseDate":null,"releaseNotes":null})", "idle"},
        {"check, same version", true, "1.3.114", "1.3.114", package_, "plugin:updater|check", "ok null", "idle"},
        {"check, developer stage", false, "2.0.0", "2.0.0", package_, "plugin:updater|check", "ok null", "idle"},
        // A release that does not verify is no release for the page.
        {"check, signed for another version", true, "2.0.0", "1.9.0", package_, "plugin:updater|check", "ok null", "idle"},
        {"check, signed by another key", true, "2.0.0", "2.0.0", package_, "plugin:updater|check", "ok null", "idle", true},
        {"install, nothing held", true, "2.0.0", "2.0.0", package_, "plugin:updater|install",
         R"(ok {"ok":false,"reason":"No update downloaded"})", "idle"},
        {"download", true, "2.0.0", "2.0.0", package_, "plugin:updater|download", "downloaded", "downloaded"},
        {"download and install, a flipped byte", true, "2.0.0", "2.0.0", flipped, "plugin:updater|download_and_install",
         R"(ok {"ok":false,"reason":"No update downloaded"})", "error"},
    };
    for (const auto& c : cases) {
        FeedServer packages({{kPluginPackagePath, {{200, c.served}}}});
        FeedServer feed({{kPluginFeedPath, {{200, release(c.version, packages, c.signed_for, c.other_key ? other_signer_ : signer_)}}}});
        test::CommandBench bench({.updater = config_over(feed, c.packaged)});
        bench.open_window("home", kPluginHome);
        const std::string answer = bench.call("home", c.command);
        if (std::string(c.answer) == "downloaded") {
            auto doc = json::parse_value(answer.substr(3));
            ASSERT_TRUE(doc) << answer;
            EXPECT_EQ(json::to_compact(*doc->find("status")), "\"downloaded\"") << c.name;
            EXPECT_EQ(json::to_compact(*doc->find("downloadProgress")), "100") << c.name;
        } else {
            EXPECT_EQ(answer, c.answer) << c.name;
        }
        EXPECT_EQ(status_of(bench), c.status) << c.name;
        EXPECT_EQ(bench.services().updater->holds_update(), std::string(c.status) == "downloaded") << c.name;
        EXPECT_EQ(feed.requests().size(), c.packaged && std::string(c.command) != "plugin:updater|install" ? 1u : 0u)
            << c.name;
        // Only a download asks for the package; a check reports the release and leaves it there.
        EXPECT_EQ(packages.requests().size(), std::string(c.command).find("download") != std::string::npos ? 1u : 0u)
            << c.name;
    }
}

}  // namespace
}  // namespace lwcore
