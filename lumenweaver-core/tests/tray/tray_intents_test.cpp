// The tray's pending intents and its workspace add in-process, over a running headless desktop: what a
// pass of the poller hands on for each record, how the record is marked, the add through a fake
// gateway and through the fake worker program, one add at a time, and fulfill_tray_intents.
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "foundation/json.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_worker_program.hpp"
#include "support/live_desktop.hpp"
#include "support/shell_sandbox.hpp"
#include "tray/tray_intents.hpp"
#include "tray/workspace_add.hpp"
#include "tray/workspace_add_report.hpp"

namespace lwcore::test {
namespace {

namespace json = fdn::json;

const std::string kPicker = "pick-folder Add Rovoze Workspace";

using Picks = std::vector<std::optional<std::vector<std::string>>>;

// A home of its own whose worker config holds the device token "devtok", a gateway that gives the
// Sharing window its live panel, and the worker program at ~/.rovoze/bin/rovoze; start() puts up the
// running desktop with the picker's answers.
class TrayIntents : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(box_.home() / "worker" / "config.json", R"({"session":"devtok"})");
        worker_.install_at(box_.home() / ".rovoze" / "bin" / "rovoze");
        gateway_.answer("/api/local/panel-ticket", {200, R"({"ticket":"pnl_t","panelPath":"/panel?ticket=pnl_t"})"});
    }
    std::string sharing_created() const {
        return "window-created sharing http://127.0.0.1:" + std::to_string(gateway_.port()) + "/panel?ticket=pnl_t";
    }
    void start(Picks picks = {}, std::optional<std::uint16_t> gateway_port = std::nullopt) {
        HeadlessScript script;
        script.picker_answers = std::move(picks);
        live_.emplace(std::move(script));
        sharing_ = std::make_shared<SharingState>(platform::Environment::of(
            {{"HOME", box_.home().string()},
             {"ROVOZE_WORKER_HOME", (box_.home() / "worker").string()},
             {"ROVOZE_GATEWAY_PORT", std::to_string(gateway_port.value_or(gateway_.port()))}}));
    }
    LiveDesktop& live() { return *live_; }

    fs::path pending() const { return box_.home() / ".rovoze" / "tray-pending.json"; }
    void leave(const std::string& record) const { write_file(pending(), record); }
    void pass() {
        run_tray_intent_pass(live_->app(), tray_, sharing_, installation_, updater_, memory_);
        ASSERT_TRUE(live_->settle());
        // What the workers showed reaches the desktop's lines on the loop.
        live_->on_loop([](HeadlessDesktop&) {});
    }
    std::vector<std::string> catalog_lines() const {
        std::vector<std::string> out;
        for (const auto& l : live_->log())
            if (l.starts_with("Rovoze catalog ask: ")) out.push_back(l);
        return out;
    }
    fdn::Result<json::Value> add() { return post_workspace_add(live_->app(), *tray_, sharing_, *installation_); }
    static std::string text(const fdn::Result<json::Value>& r) {
        return r ? "ok " + json::to_compact(*r) : "error " + r.error().text;
    }

    ShellSandbox box_;
    FakeGateway gateway_{"devtok"};
    FakeWorkerProgram worker_{box_.root() / "worker-runs"};
    std::shared_ptr<const Installation> installation_ = std::make_shared<Installation>();
    std::shared_ptr<TrayAgentState> tray_ = std::make_shared<TrayAgentState>(std::make_shared<ServiceJobs>());
    TrayIntentMemory memory_;
    // Sharing's state over the shell's environment.
    std::shared_ptr<SharingState> sharing_;
    // A developer stage's: its checks never reach a feed.
    std::shared_ptr<UpdaterManager> updater_ = std::make_shared<UpdaterManager>(UpdaterConfig{.current_version = "1.3.114"});
    // Ends first: its workers may still talk to the peers above.
    std::optional<LiveDesktop> live_;
};

const std::string kCancelled = R"(ok {"canceled":true,"ok":false})";

std::string json_text(const std::string& text) { return json::to_compact(json::Value(text)); }

// Lets the held loop go when the test ends, whichever way it ends.
class LoopHold {
public:
    explicit LoopHold(HeadlessDesktop& desktop) {
        desktop.post([released = released_] { released->wait(); });
    }
    ~LoopHold() { release(); }
    void release() {
        if (!done_) released_->count_down();
        done_ = true;
    }

private:
    std::shared_ptr<std::latch> released_ = std::make_shared<std::latch>(1);
    bool done_ = false;
};

TEST(TrayPendingIds, CleanedToTheKeptCharactersAndCut) {
    struct Case {
        std::optional<std::string> member;  // JSON text of the member; none: absent
        std::optional<std::string> id;
    };
    const std::string allowed100 = std::string(60, 'a') + "0123456789._:-" + std::string(26, 'Z');
    const Case cases[] = {
        {R"(" r 1/ä")", "r1"},
        {"\"\\u2003 rev.2_b:c-d \\u00a0\"", "rev.2_b:c-d"},
        {"\"" + allowed100 + "\"", allowed100.substr(0, 80)},
        {R"("äö / ")", std::nullopt},
        {R"("")", std::nullopt},
        {"17", std::nullopt},
        {"null", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<json::Value> member;
        if (c.member) {
            auto parsed = json::parse_value(*c.member);
            ASSERT_TRUE(parsed) << *c.member;
            member = std::move(*parsed);
        }
        EXPECT_EQ(sanitize_tray_pending_id(member ? &*member : nullptr), c.id) << c.member.value_or("(absent)");
    }
}

// Pass after pass over one poller's memory: each row's record, and the catalog lines logged so far.
TEST_F(TrayIntents, ACatalogAskIsHandedOnOncePerKey) {
    start();
    const std::string r80 = std::string(80, 'r');
    struct Row {
        std::string record;
        std::vector<std::string> logged;  // all catalog lines so far
    };
    const std::string first = "Rovoze catalog ask: SelfUpdate for revision r1";
    const std::string second = "Rovoze catalog ask: SelfUpdate for revision r2";
    const Row rows[] = {
        {R"({"ask":"catalog-revision","action":"self-update","revisionId":" r 1/ä"})", {first}},
        {R"({"ask":"catalog-revision","action":"self-update","revisionId":" r 1/ä"})", {first}},
        // The same key once cleaned.
        {R"({"revisionId":"r1","action":"self-update","ask":"catalog-revision","note":true})", {first}},
        {R"({"ask":"catalog-revision","action":"self-update","revisionId":"r2"})", {first, second}},
        {R"({"ask":"catalog-revision","action":"self-update","revisionId":"r2","providerId":"p/1"})",
         {first, second, second}},
        {R"({"ask":"catalog-revision","action":"self-update","revisionId":")" + r80 + std::string(20, 'x') + "\"}",
         {first, second, second, "Rovoze catalog ask: SelfUpdate for revision " + r80}},
        {R"({"ask":"catalog-revision","action":"install-provider-cli","shown":true})",
         {first, second, second, "Rovoze catalog ask: SelfUpdate for revision " + r80}},
        {R"({"ask":"catalog-revision","action":"install-provider-cli","revisionId":"r3"} x)",
         {first, second, second, "Rovoze catalog ask: SelfUpdate for revision " + r80}},
        {R"({"ask":"catalog-revision","action":"Self-Update"})",
         {first, second, second, "Rovoze catalog ask: SelfUpdate for revision " + r80}},
        {R"([{"ask":"catalog-revision","action":"self-update"}])",
         {first, second, second, "Rovoze catalog ask: SelfUpdate for revision " + r80}},
        {R"({"ask":"catalog-revision","action":"install-provider-cli","shown":"true"})",
         {first, second, second, "Rovoze catalog ask: SelfUpdate for revision " + r80,
          "Rovoze catalog ask: InstallProviderCli for revision unknown"}},
    };
    for (const auto& r : rows) {
        leave(r.record);
        ASSERT_NO_FATAL_FAILURE(pass());
        EXPECT_EQ(catalog_lines(), r.logged) << r.record;
    }
    // A catalog ask is not an add: nothing was shown, nothing reached the gateway or the program.
    EXPECT_EQ(live_->count(kPicker), 0u);
    EXPECT_TRUE(gateway_.requests_past_the_panel().empty());
    EXPECT_EQ(worker_.runs(), 0);
}

TEST_F(TrayIntents, AnAddIntentIsMarkedShownAndItsFolderReachesTheGateway) {
    const std::string folder = (box_.root() / "my work").string();
    start({std::vector<std::string>{folder}});
    gateway_.answer("/api/local/workspaces/add", {200, R"({"ok":true,"workspace":{"id":"w1","root":"x"}})"});
    leave(R"({"action":"add-workspace","x":1})");
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_EQ(read_file(pending()), R"({"action":"add-workspace","x":1,"shown":true})");
    const auto lines = live().lines();
    const auto window = std::find(lines.begin(), lines.end(), sharing_created());
    const auto picker = std::find(lines.begin(), lines.end(), kPicker);
    EXPECT_TRUE(window != lines.end() && picker != lines.end() && window < picker);
    const auto seen = gateway_.requests_past_the_panel();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST /api/local/workspaces/add");
    EXPECT_EQ(seen[0].body, R"({"root":)" + json_text(folder) + R"(,"source":"tray-picker"})");
    EXPECT_EQ(seen[0].header("x-device-token"), "devtok");
    // Marked, the record starts no further add; nothing failed.
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_EQ(live().count(kPicker), 1u);
    EXPECT_EQ(gateway_.requests_past_the_panel().size(), 1u);
    EXPECT_TRUE(live().log().empty());
}

// Every add marks the record before it shows anything, cancelled or not, but only an add-workspace
// intent: other records are the writers' and stay as they are, byte for byte.
TEST_F(TrayIntents, AnAddMarksOnlyAnAddWorkspaceIntent) {
    start();
    struct Row {
        std::string record, after;
    };
    const Row rows[] = {
        {R"({"action":"add-workspace","x":1})", R"({"action":"add-workspace","x":1,"shown":true})"},
        {R"({ "shown": "true", "action": "add-workspace", "n": {"b": 1, "a": [2.50, "\u00e4"]} })",
         R"({"shown":true,"action":"add-workspace","n":{"b":1,"a":[2.5,"ä"]}})"},
        {R"({"action":"add-workspace", "shown": true})", R"({"action":"add-workspace", "shown": true})"},
        {R"({"ask":"catalog-revision","action":"self-update","revisionId":"r1"})",
         R"({"ask":"catalog-revision","action":"self-update","revisionId":"r1"})"},
        {R"([{"action":"add-workspace"}])", R"([{"action":"add-workspace"}])"},
        {R"({"action":"add-workspace"} x)", R"({"action":"add-workspace"} x)"},
    };
    for (const auto& r : rows) {
        leave(r.record);
        EXPECT_EQ(text(add()), kCancelled) << r.record;
        EXPECT_EQ(read_file(pending()), r.after) << r.record;
    }
    // No file at all: the add goes on and writes none.
    fs::remove(pending());
    EXPECT_EQ(text(add()), kCancelled);
    EXPECT_FALSE(fs::exists(pending()));
    live().on_loop([](HeadlessDesktop&) {});
    EXPECT_EQ(live().count(kPicker), std::size(rows) + 1);
    EXPECT_EQ(live().count(sharing_created()), 1u);
    EXPECT_TRUE(gateway_.requests_past_the_panel().empty());
}

// Without a gateway the worker program adds the folder; its output is cut, and when it fails too both
// failures are told.
TEST_F(TrayIntents, WithoutTheGatewayTheWorkerProgramAdds) {
    ClosedPort closed;
    const std::string folder = (box_.root() / "w").string();
    start(Picks(3, std::vector<std::string>{folder}), closed.port());

    worker_.behave({"", "boom", 2});
    report_workspace_add_failure(live().app(), *tray_, sharing_, *installation_);
    ASSERT_EQ(live().log().size(), 2u);
    EXPECT_TRUE(live().log()[0].starts_with("live Rovoze Sharing panel unavailable: panel-ticket did not answer"))
        << live().log()[0];
    const std::string line = live().log()[1];
    const std::string lead = "add Rovoze Workspace failed: ";
    EXPECT_TRUE(line.starts_with(lead + "gateway unreachable: ")) << line;
    EXPECT_TRUE(line.ends_with("; rovoze workspace add failed: boom")) << line;
    EXPECT_TRUE(live().wait_for_line("dialog Rovoze Workspace could not be added: " + line.substr(lead.size())));
    EXPECT_EQ(worker_.args(), (std::vector<std::string>{"workspace", "add", "--root", folder, "--source", "tray-picker"}));

    // Characters, not bytes: 400 of the error output, then 800 of the output, with nothing between.
    worker_.behave({"out" + std::string(900, 'o'), std::string(300, 'e') + std::string(300, 'E'), 3});
    const auto failed = add();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.ends_with("; rovoze workspace add failed: " + std::string(300, 'e') +
                                              std::string(100, 'E') + "out" + std::string(797, 'o')))
        << failed.error().text;

    std::string out;
    for (int i = 0; i < 1000; ++i) out += "ä";
    worker_.behave({out, "ignored", 0});
    std::string kept;
    for (int i = 0; i < 800; ++i) kept += "ä";
    EXPECT_EQ(text(add()), R"(ok {"ok":true,"root":)" + json_text(folder) + R"(,"via":"rovoze-cli","stdout":")" + kept + "\"}");
    EXPECT_EQ(worker_.runs(), 3);
}

// While one add waits in its interactive part, another answers busy at once and touches nothing.
TEST_F(TrayIntents, OneAddAtATimeTheOtherIsBusy) {
    start();
    leave(R"({"action":"add-workspace"})");
    {
        // The loop is held, so the first add waits inside its Sharing open, after marking the record.
        LoopHold hold(live().desktop());
        auto first = std::async(std::launch::async, [&] { return text(add()); });
        ASSERT_TRUE(live().wait_until([&] { return read_file(pending()).find(R"("shown":true)") != std::string::npos; }));
        leave(R"({"action":"add-workspace","again":1})");
        EXPECT_EQ(text(add()), R"(ok {"ok":false,"busy":true})");
        EXPECT_EQ(read_file(pending()), R"({"action":"add-workspace","again":1})");
        hold.release();
        EXPECT_EQ(first.get(), kCancelled);
    }
    live().on_loop([](HeadlessDesktop&) {});
    EXPECT_EQ(live().count(kPicker), 1u);
    // Once the first has left its picker, the next add runs.
    EXPECT_EQ(text(add()), kCancelled);
    EXPECT_EQ(read_file(pending()), R"({"action":"add-workspace","again":1,"shown":true})");
}

TEST_F(TrayIntents, FulfillAddsAPendingIntentElseAnswersTheShareStatus) {
    const std::string folder = (box_.root() / "w").string();
    start({std::vector<std::string>{folder}});
    gateway_.answer("/api/local/share-status", {200, R"({"version":"v1","shared":{"total":1,"onDuty":0}})"});
    gateway_.answer("/api/local/workspaces/add", {200, R"({"ok":true,"id":"w"})"});
    leave(R"({"ask":"catalog-revision","action":"add-workspace","shown":"yes"})");
    EXPECT_EQ(text(run_tray_intents(live().app(), *tray_, sharing_, *installation_)), R"(ok {"ok":true,"id":"w"})");
    EXPECT_EQ(text(run_tray_intents(live().app(), *tray_, sharing_, *installation_)), R"(ok {"version":"v1","shared":{"total":1,"onDuty":0}})");
    const auto seen = gateway_.requests_past_the_panel();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST /api/local/workspaces/add");
    EXPECT_EQ(seen[1].method + " " + seen[1].path + " " + seen[1].header("x-device-token").value_or(""),
              "GET /api/local/share-status devtok");
    // The picker's line reaches the desktop's lines on the loop.
    live().on_loop([](HeadlessDesktop&) {});
    EXPECT_EQ(live().count(kPicker), 1u);
}

}  // namespace
}  // namespace lwcore::test
