// The sharing status without a session broker, over real worker folders, receipts and a fake gateway:
// each setup document with its members in order, and the failures that reject the command. (The
// signed-in forms run through the shell program: share_status_shell_test.cpp.)
#include <gtest/gtest.h>

#include <regex>

#include "foundation/json.hpp"
#include "sharing/sharing_status.hpp"
#include "support/fake_gateway.hpp"
#include "support/shell_sandbox.hpp"
#include "support/temp_dir.hpp"
#include "sharing/status_text.hpp"

namespace lwcore {
namespace {

using lwcore::test::replace_all;
using lwcore::test::untimed;

namespace fs = std::filesystem;
namespace json = fdn::json;

// A bare member without enclosing braces, so that it can be spliced between other members of an
// expected document. The surrounding literals supply the commas.
const std::string kNoBroker =
    R"("identity":{"state":"unknown","email":"","accountId":"","source":"core-session-broker","rovozeOrigin":null,)"
    R"("loginUrl":null,"sessionError":"Core session broker is not running"})";

// Each test gets a temporary home folder, a fake gateway and an environment naming both. The first
// three helpers are public because the case tables hold lambdas that take a SharingStatus&, and a
// derived test class may not reach protected members through a reference to its base.
class SharingStatus : public ::testing::Test {
public:
    // Placeholders are expanded in the text only, not in the relative path.
    void put(const std::string& rel, const std::string& text) { test::write_file(home() / rel, expand(text)); }
    fs::path home() const { return dir_.path() / "home"; }
    // "$H" becomes the home folder and "$G" the port held in gateway_port_ at the time of the
    // call. A test that changes the port must do so before it expands the expected text, or the
    // two will disagree.
    std::string expand(const std::string& text) const {
        return replace_all(replace_all(text, "$H", home().string()), "$G", std::to_string(gateway_port_));
    }

protected:
    void SetUp() override { fs::create_directories(home()); }

    // Without an argument ROVOZE_WORKER_HOME stays unset, which is a different case from setting
    // it to a folder that doesn't exist. The port is read on each call, so an environment built
    // earlier keeps the old one.
    platform::Environment env(std::optional<std::string> worker_home = std::nullopt) const {
        platform::Environment::Variables vars{{"HOME", home().string()}, {"ROVOZE_GATEWAY_PORT", std::to_string(gateway_port_)}};
        if (worker_home) vars["ROVOZE_WORKER_HOME"] = expand(*worker_home);
        return platform::Environment::of(vars);
    }
    // Folds both outcomes into one string, so a test can compare a document or a failure the same
    // way. The null first argument stands for the absent session broker, and observedAt values
    // come out as "T" so that they compare equal on every run.
    std::string status(const platform::Environment& e) const {
        auto s = build_sharing_status(nullptr, e, seams_);
        return s ? untimed(json::to_compact(*s)) : "error: " + s.error().text;
    }

    fdn::test::TempDir dir_{"lw-sharing-status"};
    test::FakeGateway gateway_{"tok-live"};
    // Must stay declared after gateway_, because members are initialized in declaration order and
    // this one asks the gateway for its port. Tests overwrite it to point at a closed port.
    std::uint16_t gateway_port_ = gateway_.port();
    // Kept as a member so that a test can shorten gateway_status_limit before it calls status().
    SharingStatusSeams seams_;
};

TEST_F(SharingStatus, ConfiguredHomeThatCannotBeUsed) {
    const std::string lead = "ROVOZE_WORKER_HOME must name an absolute Rovoze Worker home with config.json: ";
    // The whole document once: a ROVOZE_WORKER_HOME that does not exist yet is where enrolling goes.
    const std::string missing = lead + "$H/wh does not exist";
    // The same message appears three times: as setupReason, as the message of explicitHome and as
    // the reconciliation note. "missing" still holds "$H" when it is spliced in, so expand() has
    // to wrap the finished concatenation.
    EXPECT_EQ(status(env("$H/wh")),
              expand(R"({"version":"lumenweaver.sharing-setup.v1","setupState":"worker_home_invalid","setupReason":")" +
                     missing + R"(","authState":"unknown","signedIn":null,"accountEmail":"","accountId":"",)" + kNoBroker +
                     R"(,"explicitHome":{"source":"ROVOZE_WORKER_HOME","path":"$H/wh","fault":"missing","enrollable":true,)"
                     R"("discardable":false,"gatewayReachable":true,"message":")" + missing +
                     R"(","receipt":"$H/.rovoze/up.json"},"deviceSetup":{"required":true,"gatewayPort":$G,"gatewayReachable":true,)"
                     R"("method":"core-session","connectAction":true,"targetHome":"$H/wh","discardable":false,)"
                     R"("note":"ROVOZE_WORKER_HOME points at $H/wh, which is not a Rovoze Worker home yet. Enrolling this )"
                     R"(device creates the worker home there; no other worker home on this machine is used."},)"
                     R"("reconciliation":{"status":"not_configured","notes":[")" + missing + R"("],"observedAt":"T"},"observedAt":"T"})"));

    // One row per kind of unusable home. explicit_home and note are templates, expanded only after
    // the row's port has been chosen.
    struct Case {
        const char* name;
        std::function<void(SharingStatus&)> arrange;
        std::optional<std::string> worker_home;
        bool gateway_listening;
        std::string explicit_home, note;
    };
    // A missing or empty folder is enrollable only when ROVOZE_WORKER_HOME names it; the same
    // "missing" fault from a receipt is not. A receipt is discardable only when nothing answers on
    // the port. In the last row a malformed receipt is reported even though ROVOZE_WORKER_HOME is
    // set too, so the receipt's fault comes first.
    const Case cases[] = {
        {"an empty folder is enrollable too", [](SharingStatus& t) { fs::create_directories(t.home() / "wh"); }, "$H/wh",
         true,
         R"({"source":"ROVOZE_WORKER_HOME","path":"$H/wh","fault":"empty_directory","enrollable":true,"discardable":false,)"
         R"("gatewayReachable":true,"message":")" + lead + R"($H/wh is an empty directory","receipt":"$H/.rovoze/up.json"})",
         "ROVOZE_WORKER_HOME points at $H/wh, which is not a Rovoze Worker home yet. Enrolling this device creates the "
         "worker home there; no other worker home on this machine is used."},
        {"a file is not", [](SharingStatus& t) { t.put("wh", "x"); }, "$H/wh", true,
         R"({"source":"ROVOZE_WORKER_HOME","path":"$H/wh","fault":"not_a_directory","enrollable":false,"discardable":false,)"
         R"("gatewayReachable":true,"message":")" + lead + R"($H/wh is not a directory","receipt":"$H/.rovoze/up.json"})",
         "ROVOZE_WORKER_HOME is set to $H/wh, which cannot be used as the worker home (not a directory). Fix or remove the "
         "setting, then check again. Nothing there is written over and no other worker home on this machine is used."},
        {"a receipt's unusable home while a gateway answers",
         [](SharingStatus& t) { t.put(".rovoze/up.json", R"({"startedFrom":"$H/gone"})"); }, std::nullopt, true,
         R"({"source":"Rovoze gateway startedFrom","path":"$H/gone","fault":"missing","enrollable":false,"discardable":false,)"
         R"("gatewayReachable":true,"message":"Rovoze gateway startedFrom must name an absolute Rovoze Worker home with )"
         R"(config.json: $H/gone does not exist","receipt":"$H/.rovoze/up.json"})",
         "A Rovoze gateway answers on 127.0.0.1:$G, but its ownership receipt does not name a usable worker home. Restart "
         "that gateway from its worker home, then check again. No other worker home on this machine is used."},
        {"a receipt's unusable home with nothing on the port",
         [](SharingStatus& t) { t.put(".rovoze/up.json", R"({"startedFrom":"$H/gone"})"); }, std::nullopt, false,
         R"({"source":"Rovoze gateway startedFrom","path":"$H/gone","fault":"missing","enrollable":false,"discardable":true,)"
         R"("gatewayReachable":false,"message":"Rovoze gateway startedFrom must name an absolute Rovoze Worker home with )"
         R"(config.json: $H/gone does not exist","receipt":"$H/.rovoze/up.json"})",
         "No Rovoze gateway answers on 127.0.0.1:$G, and the ownership receipt $H/.rovoze/up.json names a worker home that "
         "cannot be used. You may set the stale receipt aside (it is renamed, not deleted); nothing else changes and no "
         "other worker home is selected until you check again."},
        {"a malformed receipt", [](SharingStatus& t) { t.put(".rovoze/up.json", "[1"); }, "$H/elsewhere", false,
         R"({"source":"Rovoze gateway startedFrom","path":"","fault":"receipt_unusable","enrollable":false,"discardable":true,)"
         R"("gatewayReachable":false,"message":"Rovoze gateway ownership receipt is malformed","receipt":"$H/.rovoze/up.json"})",
         "No Rovoze gateway answers on 127.0.0.1:$G, and the ownership receipt $H/.rovoze/up.json names a worker home that "
         "cannot be used. You may set the stale receipt aside (it is renamed, not deleted); nothing else changes and no "
         "other worker home is selected until you check again."},
    };
    for (const auto& c : cases) {
        // The rows share one fixture, so the home is emptied each time. Otherwise a receipt or a
        // "wh" left by an earlier row would change the next result.
        fs::remove_all(home());
        fs::create_directories(home());
        // Runs before the row's port is chosen, so the files it writes may use "$H" but should not
        // depend on "$G".
        c.arrange(*this);
        // Declared inside the loop so that it outlives the build call below, which probes its
        // port.
        test::ClosedPort closed;
        // Has to come before env() and expand(), since both read gateway_port_.
        gateway_port_ = c.gateway_listening ? gateway_.port() : closed.port();
        auto doc = build_sharing_status(nullptr, env(c.worker_home), seams_);
        // Stops the test on failure, because the lines below dereference the document.
        ASSERT_TRUE(doc) << c.name << ": " << doc.error().text;
        EXPECT_EQ(json::to_compact(*doc->find("explicitHome")), expand(c.explicit_home)) << c.name;
        EXPECT_EQ(doc->find("deviceSetup")->find("note")->as_string(), expand(c.note)) << c.name;
        // targetHome is null unless the home is enrollable, and the enrollable rows all use
        // "$H/wh".
        EXPECT_EQ(json::to_compact(*doc->find("deviceSetup")->find("targetHome")),
                  doc->find("explicitHome")->find("enrollable")->as_bool() ? "\"" + expand("$H/wh") + "\"" : "null")
            << c.name;
    }
    // Several rows report gatewayReachable as true, yet the gateway has recorded no request:
    // reachability is found without asking it for its status.
    EXPECT_TRUE(gateway_.requests().empty());
    // Without a user home folder the receipt's path is unknown.
    auto no_home = build_sharing_status(nullptr, platform::Environment::of({{"ROVOZE_GATEWAY_PORT", "1"}}), seams_);
    // With no HOME the build still succeeds, and the problem is carried in explicitHome instead of
    // rejecting the command.
    ASSERT_TRUE(no_home);
    EXPECT_EQ(json::to_compact(*no_home->find("explicitHome")->find("receipt")), "null");
    EXPECT_EQ(no_home->find("explicitHome")->find("message")->as_string(), "cannot locate the user home directory");
}

TEST_F(SharingStatus, DeviceNotSetUp) {
    // A config with a device id but no session counts as not set up, so the id alone changes
    // nothing in the result.
    put(".rovoze-worker/config.json", R"({"deviceId":"dev_a"})");
    EXPECT_EQ(status(env()),
              expand(R"({"version":"lumenweaver.sharing-setup.v1","setupState":"device_unconfigured",)"
                     R"("setupReason":"Rovoze is not set up on this machine yet (no worker config with a session).",)"
                     R"("authState":"unknown","signedIn":null,"accountEmail":"","accountId":"",)" + kNoBroker +
                     R"(,"deviceSetup":{"required":true,"gatewayPort":$G,"method":"core-session","connectAction":true,)"
                     R"("note":"Sign in or register, then use Connect this device: Lumenweaver asks Rovoze for a short-lived )"
                     R"(join code with your own session and enrolls this device. Rovoze never selects a Provider for you."},)"
                     R"("reconciliation":{"status":"not_configured","notes":["No Rovoze Worker home on this machine yet — )"
                     R"(nothing is shared and no seat count exists."],"observedAt":"T"},"observedAt":"T"})"));
    // The gateway is listening here, but without a session there is no token to present, and it is
    // not asked.
    EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(SharingStatus, GatewayAnswersThatRejectTheCommand) {
    // The session equals the token the fake gateway was built with, so the rows below get their
    // configured answers.
    put("wh/config.json", R"({"session":"tok-live","accountEmail":"ada@example.test","deviceId":"dev_a"})");
    const std::string unavailable =
        "error: Rovoze gateway status is temporarily unavailable on 127.0.0.1:$G; this does not mean the gateway is closed. ";
    struct Case {
        test::PeerAnswer answer;
        std::string expect;  // a prefix when it ends in "…"
    };
    // The body is followed by a space and then a hint, which is empty here. That is why the first
    // row ends in one space and the empty body of the second leaves two. A 200 that isn't JSON is
    // reported as unavailable rather than as a rejected session.
    const Case cases[] = {
        {{401, "device token tok-live was revoked", "text/plain"},
         "error: local gateway :$G rejected session (HTTP 401) for home $H/wh (ada@example.test). device token "
         "[REDACTED] was revoked "},
        {{500, ""}, "error: local gateway :$G rejected session (HTTP 500) for home $H/wh (ada@example.test).  "},
        {{200, "<html>", "text/html"},
         unavailable + "the local agent returned an unreadable response: expected value at line 1 column 1"},
        {{.stall = true}, unavailable + "…"},
    };
    for (const auto& c : cases) {
        // Requests from earlier rows must go, or the count of one below would fail from the second
        // row on.
        gateway_.clear_requests();
        gateway_.answer("/api/local/share-status", c.answer);
        // A gateway that never answers is given a short limit; one that answers is given the real one.
        seams_.gateway_status_limit = c.answer.stall ? std::chrono::milliseconds(500) : SharingStatusSeams{}.gateway_status_limit;
        const std::string got = status(env("$H/wh"));
        std::string expect = expand(c.expect);
        if (expect.ends_with("…")) {
            // The ellipsis takes several bytes in UTF-8, so its whole byte length is cut off and
            // not just one char.
            expect.resize(expect.size() - std::string("…").size());
            EXPECT_TRUE(got.starts_with(expect)) << got;
        } else {
            EXPECT_EQ(got, expect);
        }
        // The first row's body repeats the token, so this fails if the gateway's text is passed on
        // without redaction.
        EXPECT_EQ(got.find("tok-live"), std::string::npos) << got;
        const auto seen = gateway_.requests();
        // Exactly one request, even after an error or a stall, so a failed status is not retried.
        // It also guards the seen[0] accesses.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method + " " + seen[0].path, "GET /api/local/share-status");
        // Compares the full list in order, so an added, renamed or moved header fails the test.
        EXPECT_EQ(seen[0].header_names(), (std::vector<std::string>{"Host", "Accept", "x-device-token"}));
    }
    // A home whose token the gateway refuses: its hint follows the gateway's body.
    fs::remove_all(home() / "wh");
    // env() leaves ROVOZE_WORKER_HOME unset, so this home is found at its default place under
    // HOME. Its session differs from the gateway's "tok-live", which is what brings the 401 and
    // the hint about one signed-in home that doesn't match.
    put(".rovoze-worker/config.json", R"({"session":"tok-other","accountEmail":"b@x"})");
    EXPECT_EQ(status(env()), expand("error: local gateway :$G rejected session (HTTP 401) for home $H/.rovoze-worker (b@x). "
                                    R"({"error":"unauthorized"} )"
                                    "Found 1 signed-in worker home(s), but none match the local gateway device token on "
                                    ":$G. Gateway may be using a different ROVOZE_WORKER_HOME."));
}

TEST_F(SharingStatus, GatewayPortClosed) {
    test::ClosedPort closed;
    // Set before any text is expanded, so "$G" in the expected documents is the closed port.
    // "closed" stays in scope for both halves of the test.
    gateway_port_ = closed.port();
    put("wh/config.json", R"({"session":"tok-live","platformAccountId":"acct-1","accountEmail":"ada@example.test",)"
                          R"("tenantId":"tenant-a","cloud":"https://cloud.example.test","deviceId":"dev_a"})");
    const std::string offline = status(env("$H/wh"));
    // Stops at the opening parenthesis: the detail inside it is left out of the comparison, and
    // the check resumes at authState.
    const std::string prefix = expand(
        R"({"version":"lumenweaver.sharing-setup.v1","setupState":"gateway_offline","setupReason":"the local Rovoze agent )"
        R"(refused a connection on 127.0.0.1:$G ()");
    ASSERT_TRUE(offline.starts_with(prefix)) << offline;
    // If authState were not found, substr would get npos and throw, so a changed layout can't pass
    // unnoticed.
    const std::string rest = offline.substr(offline.find(R"(","authState")"));
    // The identity is taken from the worker's own config, as its source says. Knowing the account
    // is not the same as being signed in: with no broker, signedIn stays null and accountMatch
    // false although the config names acct-1.
    EXPECT_EQ(rest, expand(R"(","authState":"unknown","signedIn":null,"accountEmail":"ada@example.test","accountId":"acct-1",)"
                           R"("tenantId":"tenant-a","workerHome":"$H/wh","trayAuth":"gateway_home","identity":{"state":"unknown",)"
                           R"("email":"ada@example.test","accountId":"acct-1","tenantId":"tenant-a","workerHome":"$H/wh",)"
                           R"("cloud":"https://cloud.example.test","auth":"gateway_home","source":"local_worker_config"},)"
                           R"("deviceSetup":{"required":false,"gatewayPort":$G,"gatewayReachable":false},)"
                           R"("reconciliation":{"status":"gateway_offline","notes":["This device is enrolled (worker home )"
                           R"($H/wh), but no Rovoze gateway answers on 127.0.0.1:$G."],"observedAt":"T"},"observedAt":"T",)"
                           R"("desktopSession":{"signedIn":null,"authority":"unknown","accountLabel":"","accountMatch":false}})"));
    // Without a device id the worker has no device record yet.
    put("wh/config.json", R"({"session":"tok-live","platformAccountId":"acct-1","_trayResolvedHome":"stale"})");
    EXPECT_EQ(status(env("$H/wh")),
              expand(R"({"version":"lumenweaver.sharing-setup.v1","setupState":"device_record_missing","setupReason":")"
                     R"(This device is signed in locally but has no device record in the workspace inventory. Sign in to )"
                     R"(Lumenweaver in this app, then use Connect this device to complete only the device step.",)"
                     R"("authState":"unknown","signedIn":null,"accountEmail":"","accountId":"acct-1","tenantId":"",)"
                     R"("workerHome":"$H/wh","trayAuth":"gateway_home",)" + kNoBroker +
                     R"(,"deviceSetup":{"required":true,"gatewayPort":$G,"gatewayReachable":false,"method":"core-session",)"
                     R"("connectAction":false,"accountMatch":false,"homeAccountId":"acct-1","sessionAccountId":"",)"
                     R"("note":"This device is signed in locally but has no device record in the workspace inventory. Sign )"
                     R"(in to Lumenweaver in this app, then use Connect this device to complete only the device step."},)"
                     R"("reconciliation":{"status":"device_record_missing","notes":["Worker home $H/wh has a session but no )"
                     R"(device record; this device is NOT enrolled in the workspace inventory."],"observedAt":"T"},"observedAt":"T"})"));
}

// In front of a running gateway, sessions that are not one verified account are not shared.
TEST_F(SharingStatus, AuthorizationSeparate) {
    // The worker is complete here, with a session, account and device id, so the result depends on
    // the authorization alone.
    put("wh/config.json", R"({"session":"tok-live","platformAccountId":"acct-1","deviceId":"dev_a"})");
    // The gateway itself reports acct-1 as signed in, the same account as in the config. Without a
    // desktop session that is still not enough to share anything.
    gateway_.answer("/api/local/share-status",
                    {200, R"({"authority":{"auth":{"signedIn":true,"accountId":"acct-1"}}})"});
    // A reduced document: no setupReason, account members or workerHome. sessionError is null
    // here, unlike in kNoBroker, although the broker is absent in both.
    EXPECT_EQ(status(env("$H/wh")),
              expand(R"({"version":"lumenweaver.sharing-setup.v1","setupState":"gateway_authorization_separate",)"
                     R"("authState":"unknown","signedIn":null,"identity":{"state":"unknown","email":"","accountId":"",)"
                     R"("source":"core-session-broker","rovozeOrigin":null,"loginUrl":null,"sessionError":null},)"
                     R"("deviceSetup":{"required":false,"gatewayPort":$G,"gatewayReachable":true},"observedAt":"T"})"));
    struct Case {
        std::string desktop, identity;
    };
    // Only a verified session passes its email and account id on. The pending row carries both,
    // but they come out empty with state "unknown", while a signed-out desktop keeps its loginUrl
    // so that the user can still sign in.
    const Case cases[] = {
        {R"({"signedIn":true,"authority":"pending","account":{"id":"acct-1","email":"ada@example.test"}})",
         R"({"state":"unknown","email":"","accountId":"","source":"core-session-broker","rovozeOrigin":null,"loginUrl":null,)"
         R"("sessionError":"Desktop authorization is not verified"})"},
        {R"({"signedIn":true,"authority":"verified","account":{"id":"acct-2","email":"b@example.test"},"rovozeOrigin":"https://id"})",
         R"({"state":"signed_in","email":"b@example.test","accountId":"acct-2","source":"core-session-broker",)"
         R"("rovozeOrigin":"https://id","loginUrl":null,"sessionError":null})"},
        {R"({"signedIn":false,"authority":"signed-out","loginUrl":"https://id/?core_auth=1"})",
         R"({"state":"signed_out","email":"","accountId":"","source":"core-session-broker","rovozeOrigin":null,)"
         R"("loginUrl":"https://id/?core_auth=1","sessionError":null})"},
    };
    for (const auto& c : cases) {
        // Called directly with a desktop status, which status() can't supply because it passes no
        // broker.
        const json::Value doc = gateway_authorization_separate(*json::parse_value_in_text_order(c.desktop), 9209);
        EXPECT_EQ(json::to_compact(*doc.find("identity")), c.identity) << c.desktop;
        // authState repeats identity.state, so the two must change together.
        EXPECT_EQ(doc.find("authState")->as_string(), doc.find("identity")->find("state")->as_string());
    }
}

}  // namespace
}  // namespace lwcore
