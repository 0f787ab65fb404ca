// The worker home and the worker session over real folders, receipts and a fake gateway that checks
// the device token: which home counts, the one sentence for an unusable one, and the members the
// shell adds to the worker's config.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/json.hpp"
#include "sharing/worker_session.hpp"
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

// Gives each test a temporary home folder and a gateway that accepts the token "tok-live". The
// helpers that fill the home are public because the case table's lambdas call them through a
// WorkerSession&, which protected access from the derived test class would not allow.
class WorkerSession : public ::testing::Test {
public:
    // Holds for requests that carry the gateway's own token; one with another token is refused in
    // spite of this answer.
    void SetUp() override { gateway_.answer("/api/local/panel-ticket", {200, R"({"ticket":"t-1"})"}); }

    // Writes a file under the home folder ("$H" in the text is the home folder).
    void put(const std::string& rel, const std::string& text) { test::write_file(home() / rel, expand(text)); }
    // Also used to put a folder where a config.json file is expected.
    void folder(const std::string& rel) { fs::create_directories(home() / rel); }
    std::string expand(const std::string& text) const { return replace_all(text, "$H", home().string()); }
    fs::path home() const { return dir_.path() / "home"; }

protected:

    // HOME and the gateway's port are always set. Without an argument ROVOZE_WORKER_HOME is left
    // out altogether, which sends the lookup to the folders below the home.
    platform::Environment env(std::optional<std::string> worker_home = std::nullopt) const {
        platform::Environment::Variables vars{{"HOME", home().string()},
                                              {"ROVOZE_GATEWAY_PORT", std::to_string(gateway_.port())}};
        if (worker_home) vars["ROVOZE_WORKER_HOME"] = expand(*worker_home);
        return platform::Environment::of(vars);
    }

    // The session as compact JSON, or "error: " and the text.
    std::string session(const platform::Environment& e) const {
        // The JSON is compared as text, so the order of the members is checked along with their
        // values.
        auto s = load_worker_session(e);
        return s ? json::to_compact(*s) : "error: " + s.error().text;
    }

    // One "method path token" line per request, with "-" where the token header is missing. The
    // lines show which candidates were tried, in what order, and where the search stopped.
    std::vector<std::string> probed_tokens() const {
        std::vector<std::string> tokens;
        for (const auto& r : gateway_.requests())
            tokens.push_back(r.method + " " + r.path + " " + r.header("x-device-token").value_or("-"));
        return tokens;
    }

    // The home is a subfolder of this one, so a test can delete and remake it while the temporary
    // folder stays.
    fdn::test::TempDir dir_{"lw-worker-home"};
    test::FakeGateway gateway_{"tok-live"};
};

// The sources are tried in a fixed order: the gateway's receipt, then ROVOZE_WORKER_HOME, then the
// worker folders below the home. A source that is present decides even when it is unusable; the
// lookup does not fall through to the next.
TEST_F(WorkerSession, ResolutionOverReceiptEnvironmentAndFolders) {
    // The two leads differ only in the source they name; the same reasons follow both.
    const std::string lead_env = "ROVOZE_WORKER_HOME must name an absolute Rovoze Worker home with config.json: ";
    const std::string lead_receipt = "Rovoze gateway startedFrom must name an absolute Rovoze Worker home with config.json: ";
    // An empty `probes` means that the gateway must not be asked at all. "$H" and "$G" in the
    // texts stand for the home folder and the gateway's port.
    struct Case {
        const char* name;
        std::function<void(WorkerSession&)> arrange;
        std::optional<std::string> worker_home;
        std::string expect;
        std::vector<std::string> probes;
    };
    const Case cases[] = {
        {"the receipt decides alone",
         [](WorkerSession& t) {
             // Both homes are usable, so only precedence can explain that tok-r is chosen. Neither
             // token is the gateway's, yet no probe is made: a home named by the receipt is taken
             // as "gateway_home".
             t.put(".rovoze/up.json", R"({"startedFrom":"$H/r","pid":4})");
             t.put("r/config.json", R"({"session":"tok-r","deviceId":"dev_r"})");
             t.put("e/config.json", R"({"session":"tok-e"})");
         },
         "$H/e", R"({"session":"tok-r","deviceId":"dev_r","_trayResolvedHome":"$H/r","_trayAuth":"gateway_home"})", {}},
        {"an unusable receipt home wins over a good environment home",
         [](WorkerSession& t) {
             // Folder r exists but holds nothing, which is an error of its own, and the good home
             // in the environment does not rescue it.
             t.put(".rovoze/up.json", R"({"startedFrom":"$H/r"})");
             t.folder("r");
             t.put("e/config.json", R"({"session":"tok-e"})");
         },
         "$H/e", "error: " + lead_receipt + "$H/r is an empty directory", {}},
        {"a malformed receipt",
         [](WorkerSession& t) {
             t.put(".rovoze/up.json", "{");
             t.put("e/config.json", R"({"session":"tok-e"})");
         },
         "$H/e", "error: Rovoze gateway ownership receipt is malformed", {}},
        {"an empty startedFrom",
         [](WorkerSession& t) { t.put(".rovoze/up.json", R"({"startedFrom":""})"); }, std::nullopt,
         "error: Rovoze gateway ownership receipt has no startedFrom", {}},
        {"a relative ROVOZE_WORKER_HOME", [](WorkerSession&) {}, "rel/home",
         "error: " + lead_env + "rel/home is not an absolute path", {}},
        {"a missing ROVOZE_WORKER_HOME", [](WorkerSession&) {}, "$H/wh", "error: " + lead_env + "$H/wh does not exist", {}},
        {"a file as ROVOZE_WORKER_HOME", [](WorkerSession& t) { t.put("wh", "x"); }, "$H/wh",
         "error: " + lead_env + "$H/wh is not a directory", {}},
        {"a folder of other files", [](WorkerSession& t) { t.put("wh/notes.txt", "x"); }, "$H/wh",
         "error: " + lead_env + "$H/wh has no config.json and is not empty", {}},
        {"a configured home without a token", [](WorkerSession& t) { t.put("wh/config.json", R"({"session":""})"); },
         "$H/wh", "error: worker config has no device token yet; sign in first.", {}},
        {"a configured home whose config is no JSON", [](WorkerSession& t) { t.put("wh/config.json", "{x"); }, "$H/wh",
         "error: worker config is not readable: key must be a string at line 1 column 2", {}},
        {"the shell's members replace the config's own in place",
         [](WorkerSession& t) {
             // Each replaced member keeps its position, even where its type changes from the
             // number 7 to a string. The config's other members, nested ones included, keep their
             // order.
             t.put("wh/config.json", R"({"z":1,"_trayAuth":"old","session":"tok-w","a":{"y":1,"b":2},"_trayResolvedHome":7})");
         },
         "$H/wh", R"({"z":1,"_trayAuth":"gateway_home","session":"tok-w","a":{"y":1,"b":2},"_trayResolvedHome":"$H/wh"})", {}},
        {"the candidate whose token the gateway accepts",
         [](WorkerSession& t) {
             // Probing stops at the first accepted token: tok-old is refused, tok-live accepted,
             // and tok-c is never sent.
             t.put(".rovoze-worker/config.json", R"({"session":"tok-old"})");
             t.put(".rovoze-worker-b/config.json", R"({"session":"tok-live","deviceId":"dev_b"})");
             t.put(".rovoze-worker-c/config.json", R"({"session":"tok-c"})");
         },
         std::nullopt,
         R"({"session":"tok-live","deviceId":"dev_b","_trayResolvedHome":"$H/.rovoze-worker-b","_trayAuth":"gateway_matched"})",
         {"GET /api/local/panel-ticket tok-old", "GET /api/local/panel-ticket tok-live"}},
        {"two refused candidates: the first signed-in one, with the hint",
         [](WorkerSession& t) {
             // Only a and c count as signed in. The home without a session, the one whose
             // config.json is a folder and the one that is no JSON are passed over without an
             // error and without a probe, so the hint says 2.
             t.put(".rovoze-worker/config.json", R"({"deviceId":"dev_unsigned"})");
             t.put(".rovoze-worker-a/config.json", R"({"session":"tok-a","n":1})");
             t.folder(".rovoze-worker-b/config.json");
             t.put(".rovoze-worker-c/config.json", R"({"session":"tok-c"})");
             t.put(".rovoze-worker-d/config.json", "not json");
         },
         std::nullopt,
         R"({"session":"tok-a","n":1,"_trayResolvedHome":"$H/.rovoze-worker-a","_trayAuth":"session_only_gateway_token_mismatch",)"
         R"("_trayAuthHint":"Found 2 signed-in worker home(s), but none match the local gateway device token on :$G. )"
         R"(Gateway may be using a different ROVOZE_WORKER_HOME."})",
         {"GET /api/local/panel-ticket tok-a", "GET /api/local/panel-ticket tok-c"}},
        {"no candidate holds a token: the gateway is not asked",
         [](WorkerSession& t) { t.put(".rovoze-worker/config.json", R"({"session":null})"); }, std::nullopt,
         "error: Rovoze is not set up on this machine yet (no worker config with a session).", {}},
        {"a worker home under another name is no candidate",
         [](WorkerSession& t) { t.put("elsewhere/config.json", R"({"session":"tok-live"})"); }, std::nullopt,
         "error: Rovoze is not set up on this machine yet (no worker config with a session).", {}},
    };
    // Each case starts from an empty home and an empty request list. A receipt left over from an
    // earlier case would otherwise decide the later ones.
    for (const auto& c : cases) {
        fs::remove_all(home());
        fs::create_directories(home());
        gateway_.clear_requests();
        c.arrange(*this);
        // The port is known only at run time, so "$G" is filled in here, after "$H".
        const std::string expect = replace_all(expand(c.expect), "$G", std::to_string(gateway_.port()));
        EXPECT_EQ(session(env(c.worker_home)), expect) << c.name;
        EXPECT_EQ(probed_tokens(), c.probes) << c.name;
    }
}

// The gateway's answer to the token probe: below 400 or 405 accepts; 401, 403 and no answer refuse.
TEST_F(WorkerSession, TokenProbeAnswers) {
    // The config holds the gateway's own token, so the status of the answer alone decides each
    // case.
    put(".rovoze-worker/config.json", R"({"session":"tok-live"})");
    struct Case {
        int status;
        std::string auth;
    };
    // Among the statuses from 400 up that are tried here, only 405 counts as accepted; 404 and 500
    // refuse just as 403 does.
    const Case cases[] = {{200, "gateway_matched"}, {204, "gateway_matched"}, {405, "gateway_matched"},
                          {403, "session_only_gateway_token_mismatch"}, {404, "session_only_gateway_token_mismatch"},
                          {500, "session_only_gateway_token_mismatch"}};
    for (const auto& c : cases) {
        gateway_.answer("/api/local/panel-ticket", {c.status, "{}"});
        auto s = load_worker_session(env());
        // A refused token still yields a session. The refusal shows in `_trayAuth`, not as an
        // error.
        ASSERT_TRUE(s) << c.status;
        EXPECT_EQ(s->find("_trayAuth")->as_string(), c.auth) << c.status;
    }
    // A stalled gateway is a refusal once the probe's limit passes.
    gateway_.answer("/api/local/panel-ticket", {.stall = true});
    // This call returns only after the probe has given up waiting, so it takes as long as the
    // probe's limit.
    auto s = load_worker_session(env());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->find("_trayAuth")->as_string(), "session_only_gateway_token_mismatch");
    // A closed port refuses too, and the hint names it.
    test::ClosedPort closed;
    // Built by hand because env() names the fake gateway's port, which is open.
    auto offline = load_worker_session(platform::Environment::of(
        {{"HOME", home().string()}, {"ROVOZE_GATEWAY_PORT", std::to_string(closed.port())}}));
    ASSERT_TRUE(offline);
    // The colon and the full stop enclose the number, so the port must match in full: for port
    // 5000 the text looked for is ":5000.".
    EXPECT_NE(offline->find("_trayAuthHint")->as_string().find(":" + std::to_string(closed.port()) + "."), std::string::npos);
}

// The folders are made out of order, next to names that must not be listed: a plain file, a name
// without the hyphen after "worker", and a link that leads nowhere.
TEST_F(WorkerSession, CandidateHomesInOrder) {
    folder(".rovoze-worker-b");
    folder(".rovoze-worker-");
    folder(".rovoze-worker-B");
    folder(".rovoze-worker-a");
    put(".rovoze-worker-file", "x");
    folder(".rovoze-workers");
    fs::create_directory_symlink(home() / ".rovoze-worker-a", home() / ".rovoze-worker-link");
    fs::create_symlink(home() / "nowhere", home() / ".rovoze-worker-dangling");
    // The configured home goes first and is not listed again at its sorted place. It has no
    // config.json here, so listing the candidates does not depend on one.
    auto list = locate_worker_home(env("$H/.rovoze-worker-a"));
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    // Worked out from the path text alone, so the linked folder keeps the link's name instead of
    // its target's.
    for (const auto& p : *list) names.push_back(p.lexically_relative(home()).string());
    // `.rovoze-worker` is listed although it was never created. The names with a suffix follow in
    // byte order, which puts "B" before "b".
    EXPECT_EQ(names, (std::vector<std::string>{".rovoze-worker-a", ".rovoze-worker", ".rovoze-worker-", ".rovoze-worker-B",
                                               ".rovoze-worker-b", ".rovoze-worker-link"}));
    // With neither HOME nor USERPROFILE there is nothing to search below, which is an error and
    // not an empty list.
    auto none = locate_worker_home(platform::Environment::of({}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "cannot locate the user home directory");
    // USERPROFILE serves as the home when HOME is not set.
    auto profile = locate_worker_home(platform::Environment::of({{"USERPROFILE", home().string()}}));
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->front(), home() / ".rovoze-worker");
}

TEST_F(WorkerSession, ConfiguredHomeAsText) {
    // An empty object is enough: the home's text is given without a session token in its config.
    put("wh/config.json", "{}");
    EXPECT_EQ(worker_home_text(env("$H/wh")), (home() / "wh").string());
    EXPECT_EQ(worker_home_text(env("$H/none")), std::nullopt);
    // Without the variable there is no text, and the worker folders below the home are not
    // searched instead.
    EXPECT_EQ(worker_home_text(env()), std::nullopt);
}

TEST_F(WorkerSession, IdentitySummary) {
    // Unusable values are left out rather than reported: the empty tenantId, the number given for
    // cloud and the deviceId with a dot in it. The usable members beside them are still read.
    auto s = worker_identity_summary(*json::parse_value_in_text_order(
        R"({"platformAccountId":"acct-1","tenantId":"","accountEmail":"a@x","cloud":5,"deviceId":"dev_a.b","_trayResolvedHome":"/h"})"));
    EXPECT_EQ(s.platform_account_id, "acct-1");
    EXPECT_EQ(s.tenant_id, std::nullopt);
    EXPECT_EQ(s.account_email, "a@x");
    EXPECT_EQ(s.cloud, std::nullopt);
    EXPECT_EQ(s.device_id, std::nullopt);
    EXPECT_EQ(s.home, "/h");
    // A value that is no object gives a summary with an empty account id, so callers may pass in
    // whatever was parsed.
    EXPECT_EQ(worker_identity_summary(json::Value("x")).platform_account_id, "");
}

}  // namespace
}  // namespace lwcore
