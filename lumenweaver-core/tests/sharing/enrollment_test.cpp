// Enrolling this device: connect_device with the desktop's Core session against a fake identity
// authority, and enroll_device with a pasted install code, both running the fake worker program as
// the launcher in the user's home.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>

#include "foundation/json.hpp"
#include "foundation/time.hpp"
#include "records/runtime_manifest.hpp"
#include "session_broker/session_broker.hpp"
#include "session_broker/session_contract.hpp"
#include "session_broker/session_store.hpp"
#include "sharing/enrollment.hpp"
#include "sharing/sharing_works.hpp"
#include "sharing/worker_bench.hpp"
#include "support/env_guard.hpp"
#include "support/fake_identity.hpp"
#include "support/fake_worker_program.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {
namespace {

namespace json = fdn::json;

// Long enough and free of blanks, so it passes the grant checks. The tests also search the reply
// for it to prove that it does not leak.
constexpr std::string_view kGrantToken = "jt_0123456789abcdefXYZ";

// The config.json text of a worker home. An empty device_id leaves the member out, which gives a
// home that is signed in but has no device record.
std::string worker_config(const std::string& account, const std::string& device_id = "dev_1") {
    std::string text = R"({"session":"dtok-1","platformAccountId":")" + account + R"(","tenantId":"ten_a")";
    if (!device_id.empty()) text += R"(,"deviceId":")" + device_id + "\"";
    return text + "}";
}

std::string grant(std::string_view token = kGrantToken, std::string_view expires = "2999-01-01T00:00:00Z",
                  std::string_view tenant = "\"ten_a\"") {
    return R"({"token":")" + std::string(token) + R"(","expiresAt":")" + std::string(expires) +
           R"(","tenantId":)" + std::string(tenant) + "}";
}

// A test scripts the identity authority and the worker program, runs one of the two enrollment
// commands, and looks at the reply, at what the worker was given and at the home it left.
class DeviceEnrollment : public AccountWorkerBench {
protected:
    void SetUp() override {
        prepare("worker", 1);
        // A good grant is the default; a test that needs a bad one answers the same path again.
        identity_.answer("/api/me/join-tokens", {.body = grant()});
    }
    // The default tenant is the one grant() names, so the tenant check passes unless a test
    // changes one side.
    void sign_in(std::optional<std::string> tenant = "ten_a") { AccountWorkerBench::sign_in(std::move(tenant)); }
    // Stands for a home left by an earlier enrollment. The directory may not exist yet, and the
    // temporary stream closes at the end of its statement, so the file is complete before a
    // command reads it.
    void write_home_config(const std::string& text) const {
        fs::create_directories(home());
        std::ofstream(home() / "config.json") << text;
    }
    // Folds both outcomes into one string: the reply as compact JSON, or "error " and the message.
    // A worker run that fails to enroll is still a reply, with ok false.
    std::string connect() {
        auto r = connect_with_core_session(gate_, installation_, jobs_, platform::Environment::process(), broker_.get());
        return r ? json::to_compact(*r) : "error " + r.error().text;
    }
    // Strings come back without quotes and other values as JSON text. An error string from
    // connect() does not parse and is returned with a prefix, so a failed expectation shows the
    // message.
    std::string member(const std::string& reply, std::string_view name) {
        auto doc = json::parse_value_in_text_order(reply);
        if (!doc) return "not json: " + reply;
        const json::Value* m = doc->find(name);
        return m ? (m->is_string() ? m->as_string() : json::to_compact(*m)) : "(absent)";
    }
    // The shell's one gate, as Sharing's state holds it.
    EnrollmentGate gate_;

};

TEST_F(DeviceEnrollment, ConnectOnboardsWithTheJoinTokenOnStandardInputOnly) {
    sign_in();
    // The worker prints the token on purpose, so that the redaction of its output has something to
    // remove. The account it writes has to match the signed-in one for the reply to be ok.
    worker_.behave({.out = std::string("joined with ") + std::string(kGrantToken), .config = worker_config("acct-1")});
    const std::string reply = connect();
    ASSERT_EQ(member(reply, "ok"), "true") << reply;
    EXPECT_EQ(member(reply, "enrolled"), "true");
    EXPECT_EQ(member(reply, "stdout"), "joined with [REDACTED]");
    EXPECT_EQ(member(reply, "deviceId"), "dev_1");
    EXPECT_EQ(member(reply, "workerHome"), home().string());
    EXPECT_EQ(member(reply, "reason"), "null");
    // The token is absent from the arguments, where other processes on the machine could read it;
    // --token-stdin makes the worker take it from standard input, as one line.
    EXPECT_EQ(worker_.args(), (std::vector<std::string>{"onboard", "--cloud", identity_.origin(), "--token-stdin",
                                                        "--headless"}));
    EXPECT_EQ(worker_.input(), std::string(kGrantToken) + "\n");
    EXPECT_EQ(worker_.environment()["ROVOZE_WORKER_HOME"], home().string());
    // Searches the entire reply, so a token in any member fails, not just one in stdout.
    EXPECT_EQ(reply.find(kGrantToken), std::string::npos);

    const auto requests = identity_.requests();
    ASSERT_FALSE(requests.empty());
    // The grant is asked for last, after the session itself has been checked with the authority.
    const fdn::test::RecordedRequest& mint = requests.back();
    EXPECT_EQ(mint.method, "POST");
    EXPECT_EQ(mint.target, "/api/me/join-tokens");
    EXPECT_EQ(mint.body, R"({"tenantId":"ten_a"})");
    EXPECT_EQ(mint.header("authorization"), "Bearer " + fake_session_token());
    EXPECT_EQ(mint.header("x-rovoze-product-audience"), "core");
    EXPECT_EQ(mint.header("content-type"), "application/json");
    // Only these three headers are compared for order; others that the client sends are passed
    // over.
    std::vector<std::string> order;
    for (const auto& [name, value] : mint.headers)
        if (name == "content-type" || name == "authorization" || name == "x-rovoze-product-audience") order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{"content-type", "authorization", "x-rovoze-product-audience"}));
}

TEST_F(DeviceEnrollment, AGrantThatFailsItsChecksEnrollsNothing) {
    sign_in();
    struct Case {
        std::string body, text;
    };
    // A token of 15 characters is too short and one of 513 too long, and a blank inside it is
    // refused. The dates lie so far off that the result does not depend on when the test runs. An
    // empty tenant is shown as (none) in the message.
    const Case cases[] = {
        {grant("jt_short_15byte"), "Rovoze join token grant returned an invalid token contract"},
        {grant("jt_0123456 789abcdef"), "Rovoze join token grant returned an invalid token contract"},
        {grant(std::string(513, 'a')), "Rovoze join token grant returned an invalid token contract"},
        {R"({"expiresAt":"2999-01-01T00:00:00Z","tenantId":"ten_a"})",
         "Rovoze join token grant returned an invalid token contract"},
        {grant(kGrantToken, "soon"), "Rovoze join token grant returned an invalid expiry"},
        {grant(kGrantToken, "2001-01-01T00:00:00Z"),
         "Rovoze join token grant is already expired (2001-01-01T00:00:00Z); check this machine's clock and try again"},
        {grant(kGrantToken, "2999-01-01T00:00:00Z", "\"ten_b\""),
         "Rovoze join token grant is for tenant ten_b but this Core session belongs to tenant ten_a; nothing was "
         "enrolled"},
        {grant(kGrantToken, "2999-01-01T00:00:00Z", "\"\""),
         "Rovoze join token grant is for tenant (none) but this Core session belongs to tenant ten_a; nothing was "
         "enrolled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        identity_.answer("/api/me/join-tokens", {.body = c.body});
        EXPECT_EQ(connect(), "error " + c.text);
    }
    // A surrounding blank is trimmed before the checks.
    identity_.answer("/api/me/join-tokens", {.body = grant(" \\u3000jt_0123456789abcdef\\t")});
    // The worker is scripted only now. The run count of 1 below therefore also shows that none of
    // the refused grants started it.
    worker_.behave({.config = worker_config("acct-1")});
    EXPECT_EQ(member(connect(), "ok"), "true");
    EXPECT_EQ(worker_.runs(), 1);
    EXPECT_EQ(worker_.input(), "jt_0123456789abcdef\n");
}

TEST_F(DeviceEnrollment, ARevokedSessionIsRemovedAndAnotherAccountIsNotConnected) {
    sign_in();
    // The authority rejects the session itself, so connecting stops before a grant is used: the
    // stored session is removed and the worker is not run.
    identity_.answer("/api/auth/me", {.status = 401, .body = "{}"});
    EXPECT_EQ(connect(), "error Core session was revoked by the Rovoze Identity authority; sign in again");
    auto stored = read_stored_session(*store_);
    // Two levels: reading the store has to succeed, and what it yields has to be empty. A read
    // error would not prove that the session was removed.
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->has_value());
    EXPECT_EQ(worker_.runs(), 0);

    // The authority has to accept sessions again, and a new sign-in is needed because the stored
    // one is gone.
    identity_.answer("/api/auth/me", {.body = FakeIdentity::me_body()});
    sign_in();
    worker_.behave({.config = worker_config("acct-2")});
    const std::string reply = connect();
    // The worker ended with exit code 0, yet ok is false: success is judged by the account in the
    // home it left, not by the exit code alone.
    EXPECT_TRUE(reply.starts_with(R"({"ok":false,"exitCode":0,)")) << reply;
    EXPECT_EQ(member(reply, "enrolled"), "false");
    EXPECT_EQ(member(reply, "accountMatch"), "false");
    EXPECT_EQ(member(reply, "reason"),
              "the worker home at " + home().string() +
                  " names account acct-2, but this Core session is account acct-1; that home was not written over and "
                  "this device is not connected to the signed-in account");
}

TEST_F(DeviceEnrollment, AHomeOfThisAccountWithoutDeviceRecordOnlyCompletesTheDeviceStep) {
    sign_in();
    // The account matches but the device id is missing, so the worker is run with recover-device
    // instead of onboard, and no token goes to its standard input.
    write_home_config(worker_config("acct-1", ""));
    // The worker leaves the home still without a device id, so the reply has to say that the step
    // did not complete.
    worker_.behave({.config = worker_config("acct-1", "")});
    const std::string reply = connect();
    EXPECT_EQ(worker_.args(), std::vector<std::string>{"recover-device"});
    EXPECT_EQ(worker_.input(), "");
    const std::string reason = member(reply, "reason");
    // The length pins the rest of the message without spelling it out; a change of wording has to
    // update this number.
    EXPECT_EQ(reason.size(), 195u);
    EXPECT_TRUE(reason.starts_with("this device is signed in but has no device record")) << reason;
    EXPECT_EQ(member(reply, "ok"), "false");

    // Enrolled now: both commands leave it as it is.
    write_home_config(worker_config("acct-1"));
    const std::string enrolled = "This device is already enrolled. Its existing account and worker identity were preserved.";
    EXPECT_EQ(connect(), "error " + enrolled);
    auto code = enroll_with_install_code(gate_, installation_, jobs_, platform::Environment::process(), broker_.get(),
                                         "ABCDEFGHIJKLMNOP");
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().text, enrolled);
    // Still the one run from the recovery above: both commands refused before starting the worker.
    EXPECT_EQ(worker_.runs(), 1);
}

TEST_F(DeviceEnrollment, AnInstallCodeIsTakenFromAPastedCommandLine) {
    worker_.behave({.out = "code ABCDEFGHIJKLMNOP", .config = worker_config("acct-1")});
    // No broker is passed, because an install code needs no Core session. The worker is then sent
    // to the built-in identity origin.
    auto reply = enroll_with_install_code(gate_, installation_, jobs_, platform::Environment::process(), nullptr,
                                          "  x --token ABCDEFGHIJKLMNOP y\n");
    ASSERT_TRUE(reply) << reply.error().text;
    const std::string text = json::to_compact(*reply);
    EXPECT_EQ(worker_.input(), "ABCDEFGHIJKLMNOP\n");
    EXPECT_EQ(worker_.args(), (std::vector<std::string>{"onboard", "--cloud", std::string(kBuiltInIdentityOrigin),
                                                        "--token-stdin", "--headless"}));
    EXPECT_EQ(member(text, "stdout"), "code [REDACTED]");
    EXPECT_EQ(member(text, "enrolled"), "true");
    EXPECT_EQ(member(text, "workerHome"), home().string());

    struct Case {
        std::string pasted, cleaned;
    };
    // The word after the first --token is taken, so "b" wins over "c". With nothing after the flag
    // the text stays as it is, and Unicode blanks around a bare code are trimmed.
    for (const Case& c : {Case{"--token", "--token"}, Case{"a --token b --token c", "b"},
                          Case{"\u00a0code-1234567890123\u2003", "code-1234567890123"}, Case{"x --token", "x --token"}})
        EXPECT_EQ(clean_install_code(c.pasted), c.cleaned);
}

TEST_F(DeviceEnrollment, OneEnrollmentRunsAtATime) {
    sign_in();
    // The pause holds the worker in the middle of its run, which keeps the first enrollment open
    // while the others are tried.
    worker_.behave({.config = worker_config("acct-1"), .pause = true});
    auto first = std::async(std::launch::async, [&] {
        return enroll_with_install_code(gate_, installation_, jobs_, platform::Environment::process(), broker_.get(),
                                        "ABCDEFGHIJKLMNOP");
    });
    // Without this wait the calls below could reach the gate before the first enrollment does, and
    // the result would depend on thread timing.
    ASSERT_TRUE(worker_.wait_until_paused());
    // Both commands go through the same gate, so an enrollment by install code also blocks
    // connecting with the session.
    EXPECT_EQ(connect(), "error " + std::string(kEnrollmentBusy));
    auto second = enroll_with_install_code(gate_, installation_, jobs_, platform::Environment::process(), broker_.get(),
                                           "ABCDEFGHIJKLMNOP");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, kEnrollmentBusy);
    // Has to come before first.get(), which waits for the paused worker to end.
    worker_.resume();
    auto done = first.get();
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(worker_.runs(), 1);
    // Once it has ended, the next one is judged on the home it left.
    EXPECT_EQ(connect(), "error This device is already enrolled. Its existing account and worker identity were preserved.");
}

}  // namespace
}  // namespace lwcore::test
