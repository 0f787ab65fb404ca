// Starting the local gateway: only for the desktop's verified account that owns the worker home,
// checked again once `up` has run, against a fake identity authority and the fake worker program as
// the launcher in the user's home.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include "foundation/http_client.hpp"
#include "foundation/json.hpp"
#include "records/runtime_manifest.hpp"
#include "session_broker/session_broker.hpp"
#include "session_broker/session_contract.hpp"
#include "session_broker/session_store.hpp"
#include "sharing/sharing_window.hpp"
#include "sharing/sharing_works.hpp"
#include "sharing/worker_bench.hpp"
#include "support/env_guard.hpp"
#include "support/eventually.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_identity.hpp"
#include "support/fake_worker_program.hpp"
#include "support/headless_shell.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {
namespace {

namespace json = fdn::json;

// The one refusal text for a signed-out desktop, a home bound to another account or to none, and
// an authority that reports a different account. The tests compare it whole, both in a direct call
// and through the shell.
constexpr std::string_view kNotBound =
    "Sign in to the Desktop account bound to this device before starting its gateway; account transfer requires "
    "separately authorized device release and enrollment";

// The body that the fake authority returns for /api/auth/me. Changing the id here changes which
// account the desktop is verified as.
std::string me_of(const std::string& account) {
    return R"({"account":{"id":")" + account + R"(","email":"a@example.test"}})";
}

// Three things decide a start: the platformAccountId in the worker home, the account that the fake
// authority reports, and the broker's sign-in. The tests vary them separately and read the result
// from the reply, the fake worker's run count and the callbacks. Members used but not declared
// here come from AccountWorkerBench.
class GatewayStart : public AccountWorkerBench {
protected:
    void SetUp() override {
        // The gateway port is one on which nothing listens, so no running gateway can stand in the
        // way of a start.
        prepare("worker", closed_.port());
        bind_home_to("acct-1");
    }
    // An empty account leaves platformAccountId out altogether instead of writing an empty one,
    // which gives a home bound to nobody.
    void bind_home_to(const std::string& account) const {
        write_file(home() / "config.json",
                   R"({"session":"dtok-1")" + (account.empty() ? "" : R"(,"platformAccountId":")" + account + "\"") + "}");
    }
    // Takes the broker as a pointer so that a test can pass null; the shorter overload below uses
    // the bench's own broker.
    std::string start(const SessionBrokerHandle* broker, const GatewayStartWindows& windows = {}) {
        auto r = start_gateway_for_account(installation_, jobs_, platform::Environment::process(), broker, windows);
        return r ? json::to_compact(*r) : "error " + r.error().text;
    }
    std::string start(const GatewayStartWindows& windows = {}) { return start(broker_.get(), windows); }

    ClosedPort closed_;
};

TEST_F(GatewayStart, RunsNothingUnlessTheVerifiedDesktopAccountOwnsTheHome) {
    // The home is already bound to acct-1 here, so the missing sign-in is the reason for the
    // refusal.
    EXPECT_EQ(start(), "error " + std::string(kNotBound));  // signed out
    // A missing broker is told apart from a signed-out one by its own text.
    EXPECT_EQ(start(nullptr), "error Core session broker is not running");
    sign_in();
    struct Case {
        std::string home_account, authority_account;
    };
    // The first two rows leave the authority on acct-1 and change the home to another account or
    // to none. The third leaves the home on acct-1 and changes the authority's answer to acct-2.
    for (const Case& c : {Case{"acct-2", "acct-1"}, Case{"", "acct-1"}, Case{"acct-1", "acct-2"}}) {
        SCOPED_TRACE(c.home_account + " / " + c.authority_account);
        bind_home_to(c.home_account);
        // The answer changes after sign_in(), so the third row is refused only if the start asks
        // the authority again instead of relying on the account seen at sign-in.
        identity_.answer("/api/auth/me", {.body = me_of(c.authority_account)});
        EXPECT_EQ(start(), "error " + std::string(kNotBound));
    }
    // Covers all five refusals above: the worker program was not run for any of them.
    EXPECT_EQ(worker_.runs(), 0);
}

TEST_F(GatewayStart, StartsTheOwnedHomeAndOpensThePanelOnlyAfterASuccess) {
    sign_in();
    struct Case {
        int exit_code;
        bool setup_view_on_page;
        int opened;
    };
    // The panel opens when `up` exits with 0 and the setup view is on its page. Exit code 3 with
    // the view present opens nothing, and neither does exit code 0 without the view.
    const Case cases[] = {{0, true, 1}, {3, true, 0}, {0, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exit_code);
        worker_.behave({.out = "gateway up", .err = "note", .exit_code = c.exit_code});
        int opened = 0;
        // The first callback tells whether the setup view is on its page, and the second opens the
        // panel. Both refer to locals that outlive the call.
        const GatewayStartWindows windows{[&c] { return c.setup_view_on_page; }, [&opened] { ++opened; }};
        ::testing::internal::CaptureStderr();
        // A failed `up` still comes back as a reply with "ok":false and its output, not as an
        // error. Errors are for starts that are refused.
        const std::string reply = start(windows);
        // Ends the capture begun just before the call, so the log holds what this one start wrote.
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(reply, R"({"ok":)" + std::string(c.exit_code == 0 ? "true" : "false") + R"(,"exitCode":)" +
                             std::to_string(c.exit_code) + R"(,"stdout":"gateway up","stderr":"note"})");
        EXPECT_EQ(opened, c.opened);
        EXPECT_NE(log.find("local Rovoze gateway start requested: ok=" + std::string(c.exit_code ? "false" : "true") +
                           " home=" + home().string()),
                  std::string::npos)
            << log;
    }
    // These records are of the last run: the single argument `up`, nothing on standard input, and
    // the worker home named in the environment.
    EXPECT_EQ(worker_.args(), std::vector<std::string>{"up"});
    EXPECT_EQ(worker_.input(), "");
    EXPECT_EQ(worker_.environment()["ROVOZE_WORKER_HOME"], home().string());
}

TEST_F(GatewayStart, AnAccountChangeWhileUpRunsIsReportedAndTheGatewayLeftRunning) {
    sign_in();
    // Holds `up` open, which gives the test a point between the account check before the run and
    // the one after it.
    worker_.behave({.pause = true});
    int opened = 0;
    const GatewayStartWindows windows{[] { return true; }, [&opened] { ++opened; }};
    // start() blocks until `up` ends, so it needs its own thread. Without std::launch::async the
    // call could be deferred until get(), and the wait below would find no paused program.
    auto reply = std::async(std::launch::async, [&] { return start(windows); });
    ASSERT_TRUE(worker_.wait_until_paused());
    // Must come after the pause is seen: by then the first check has passed with acct-1, so the
    // new answer can only meet the second check.
    identity_.answer("/api/auth/me", {.body = me_of("acct-2")});
    worker_.resume();
    EXPECT_EQ(reply.get(), "error Desktop account changed while the gateway was starting; inspect the device "
                           "authorization before continuing");
    // The exit code was 0 and the view was on its page, so the account change alone keeps the
    // panel closed.
    EXPECT_EQ(opened, 0);
    // The gateway's receipt is still there: the error does not undo what `up` has done.
    EXPECT_TRUE(fs::exists(box_.home() / ".rovoze" / "up.json"));
}

// Through the running shell: its broker's sign-in decides, and the Sharing setup view on the packaged
// page is brought forward once the gateway is up.
TEST(GatewayStartThroughTheShell, TheSignedInOwnerStartsItAndTheSharingViewComesForward) {
    ShellSandbox box;
    FakeIdentity identity;
    ClosedPort closed;
    FakeWorkerProgram worker(box.root() / "worker-records");
    worker.install_at(box.home() / ".rovoze" / "bin" / "rovoze");
    worker.behave({.out = "gateway up"});
    const fs::path home = box.home() / "wh";
    write_file(home / "config.json", R"({"session":"tok","platformAccountId":"acct-1"})");
    // The shell gets the fake authority, a port without a listener and the bound worker home
    // through its environment, so the start goes through the same checks as the direct calls
    // above.
    HeadlessShell shell(box, {{"LW_IDENTITY_ORIGIN", identity.origin()},
                              {"ROVOZE_GATEWAY_PORT", std::to_string(closed.port())},
                              {"ROVOZE_WORKER_HOME", home.string()}});
    ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
    // Opens the setup window first, since the command is sent from that window and the later focus
    // line is about it.
    ASSERT_EQ(box.run({"lumenweaver://sharing?action=open-sharing"}).exit_code, 0);
    ASSERT_TRUE(shell.wait_for_line("window-created sharing-setup lwui://localhost/sharing.html")) << shell.out();

    // Sent before any sign-in. Replies are counted from the shell's start, so this is the first
    // and the start after sign-in is the second.
    shell.send("invoke sharing-setup start_local_gateway {}");
    auto replies = shell.wait_for_replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "error " + std::string(kNotBound));
    EXPECT_EQ(worker.runs(), 0);

    // Signs in through the shell's own broker over HTTP, with a ticket link whose origin is the
    // fake authority.
    fdn::HttpRequest adopt;
    adopt.method = "POST";
    adopt.url = "http://127.0.0.1:" + std::to_string(kBrokerPort) + "/api/session/adopt";
    adopt.headers = {{"Content-Type", "application/json"}};
    adopt.body = R"({"url":"lumenweaver://auth/?ticket=)" + std::string(64, 'a') + "&origin=" + identity.origin() + R"("})";
    auto adopted = fdn::http_request(adopt);
    ASSERT_TRUE(adopted) << adopted.error().text;
    ASSERT_EQ(adopted->status, 200) << adopted->body;
    // The adoption asks for a background Sharing open of its own, and the gateway's open that follows
    // would be folded into any open still running. That one ends with its line, once asked; or it was
    // folded into the open of the link above, which may still be ending after its window shows: a
    // background open of the page's own Sharing link taken after it shows that that one has ended.
    const auto count = [&](std::string_view text) { return occurrences(shell.err(), text); };
    const std::string suppressed = "background Rovoze Sharing activation suppressed";
    ASSERT_TRUE(fdn::test::eventually([&] { return count(suppressed) + count(kSharingOpenCoalesced) > 0; }))
        << shell.err();
    // No suppressed line yet means that the adoption's open was folded into the link's. The
    // navigation is then sent until one is taken, with the coalesced text marking a send that was
    // folded.
    if (count(suppressed) == 0) {
        ASSERT_TRUE(send_until_taken(
            shell, [&] { shell.send("page-navigate sharing-setup lumenweaver://sharing?action=open-sharing"); },
            [&] { return count(suppressed) > 0; }, kSharingOpenCoalesced))
            << shell.err();
    }

    // Lets earlier work finish before the focus lines are counted, so a late one is not mistaken
    // for the effect of the start.
    shell.settle();
    const std::string focused = "focused sharing-setup";
    const std::size_t before = occurrences(shell.out(), focused);
    shell.send("invoke sharing-setup start_local_gateway {}");
    replies = shell.wait_for_replies(2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1], R"(ok {"ok":true,"exitCode":0,"stdout":"gateway up","stderr":""})");
    EXPECT_EQ(worker.args(), std::vector<std::string>{"up"});
    EXPECT_NE(shell.err().find("local Rovoze gateway start requested: ok=true home=" + home.string()), std::string::npos)
        << shell.err();
    // Bounded, for a hung shell only.
    fdn::test::eventually([&] { return occurrences(shell.out(), focused) != before; }, std::chrono::seconds(60));
    // The wait's own result is not used; this comparison decides. Exactly one more line is
    // expected, so a second focus fails as well as none.
    EXPECT_EQ(occurrences(shell.out(), focused), before + 1) << shell.out();
}

}  // namespace
}  // namespace lwcore::test
