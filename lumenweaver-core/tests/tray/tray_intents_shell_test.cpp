// The pending tray intents in the running shell: its poller takes an add-workspace intent to the
// Sharing window, the picker and the gateway, and hands a catalog ask on to its prompt, which logs it;
// the page commands add_workspace_folder and fulfill_tray_intents answer through the same works.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/json.hpp"
#include "support/eventually.hpp"
#include "support/fake_gateway.hpp"
#include "support/headless_shell.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {
namespace {

// Bounded polling: a loaded machine may be slow, a hung shell ends the wait.
bool soon_true(const std::function<bool()>& ready) {
    return fdn::test::eventually(ready, std::chrono::seconds(60));
}

// The file as an outside writer leaves it: whole, never half written.
void leave_whole(const fs::path& file, const std::string& record) {
    write_file(fs::path(file.string() + ".new"), record);
    fs::rename(fs::path(file.string() + ".new"), file);
}

TEST(TrayIntentsInTheShell, ThePollerAndThePageCommandsReachTheirWorks) {
    ShellSandbox box;
    FakeGateway gateway("devtok");
    write_file(box.home() / "worker" / "config.json", R"({"session":"devtok"})");
    gateway.answer("/api/local/workspaces/add", {200, R"({"ok":true,"workspace":"w1"})"});
    gateway.answer("/api/local/share-status", {200, R"({"version":"v1","shared":{"total":2}})"});
    const fs::path pending = box.home() / ".rovoze" / "tray-pending.json";
    // The poller's 3 s pass comes every 30 ms. Each control line is read 400 ms late, as on a busy
    // machine: the scripted picker answer is still in place before the intent is written.
    HeadlessShell shell(box, {{"LW_TRAY_TIME_SCALE", "0.01"},
                              {"LW_HEADLESS_CONTROL_DELAY_MS", "400"},
                              {"ROVOZE_GATEWAY_PORT", std::to_string(gateway.port())},
                              {"ROVOZE_WORKER_HOME", (box.home() / "worker").string()}});
    ASSERT_TRUE(shell.started()) << shell.out() << shell.err();

    const std::string folder = (box.root() / "picked").string();
    shell.send("pick-answer " + folder);
    leave_whole(pending, R"({"action":"add-workspace","x":1})");
    ASSERT_TRUE(shell.wait_for_line("pick-folder Add Rovoze Workspace")) << shell.out();
    ASSERT_TRUE(soon_true([&] { return !gateway.requests_past_the_panel().empty(); }));
    const auto seen = gateway.requests_past_the_panel();
    EXPECT_EQ(seen[0].method + " " + seen[0].path + " " + seen[0].body,
              "POST /api/local/workspaces/add " +
                  std::string(R"({"root":)") + fdn::json::to_compact(fdn::json::Value(folder)) + R"(,"source":"tray-picker"})");
    EXPECT_EQ(read_file(pending), R"({"action":"add-workspace","x":1,"shown":true})");
    EXPECT_TRUE(shell.wait_for_line("window-created sharing-setup lwui://localhost/sharing.html"));

    const fs::path log = box.data_dir() / "logs" / "core.log";
    leave_whole(pending, R"({"ask":"catalog-revision","action":"self-update","revisionId":" r 1/ä"})");
    EXPECT_TRUE(soon_true([&] {
        return read_file(log).find("] Rovoze catalog ask: SelfUpdate for revision r1\n") != std::string::npos;
    })) << read_file(log);

    // No add-workspace intent: the page hears the gateway's sharing status.
    shell.send("invoke home fulfill_tray_intents {}");
    auto replies = shell.wait_for_replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], R"(ok {"version":"v1","shared":{"total":2}})");
    shell.send("pick-answer none");
    shell.send("invoke home add_workspace_folder {}");
    replies = shell.wait_for_replies(2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1], R"(ok {"canceled":true,"ok":false})");
    // The catalog ask is the writer's: no add marked it.
    EXPECT_EQ(read_file(pending), R"({"ask":"catalog-revision","action":"self-update","revisionId":" r 1/ä"})");
    EXPECT_EQ(gateway.requests_past_the_panel().size(), 2u);
}

}  // namespace
}  // namespace lwcore::test
