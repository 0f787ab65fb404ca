// Switching the device's authority role: the preference saved at a fake gateway, relay trust at a
// fake worker Cloud, and the fake worker program taken down and up again in the tenant's home.
#include <gtest/gtest.h>

#include "foundation/json.hpp"
#include "records/runtime_manifest.hpp"
#include "sharing/authority_role_set.hpp"
#include "sharing/sharing_works.hpp"
#include "sharing/worker_bench.hpp"
#include "support/env_guard.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_worker_cloud.hpp"
#include "support/fake_worker_program.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {
namespace {

namespace json = fdn::json;

constexpr const char* kRolePath = "/api/local/authority-role";
constexpr const char* kTrustPath = "/api/authority/relay-trust";
// Ends with a newline, and the tests expect that newline in the registered key as well.
constexpr std::string_view kKeyBlock = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n";

// Adds a gateway and a worker Cloud to the worker bench. Both fakes are given the token "dtok",
// the same one the default home holds as its session.
class AuthoritySwitch : public WorkerBench {
protected:
    // Sets up a switch that succeeds: both peers answer 200 and the program exits normally. A test
    // then overrides only the part it wants to fail.
    void SetUp() override {
        prepare("wh", gateway_.port());
        worker_.behave({.out = "done"});
        gateway_.answer(kRolePath, {200, R"({"saved":true})"});
        cloud_.answer(kTrustPath, {200, R"({"trusted":true})"});
        config(home(), R"({"session":"dtok","tenantId":"ten_a","cloud":"@CLOUD@/","accountEmail":"w@x","nodeId":"wn_1"})");
    }
    void config(const fs::path& folder, std::string text) const {
        // The fake Cloud's origin is known only at run time, so the configurations carry a
        // seven-character placeholder. Only its first occurrence is replaced, and a text without
        // it is written unchanged.
        if (auto at = text.find("@CLOUD@"); at != std::string::npos) text.replace(at, 7, cloud_.origin());
        write_file(folder / "config.json", text);
    }
    // The defaults name the signed-in tenant and confirm the switch, so a test that passes only a
    // role gets past the tenant and confirmation checks.
    std::string set(const std::string& role, const std::string& tenant = "ten_a", bool confirm = true) const {
        auto r = set_authority_role(installation_, jobs_, platform::Environment::process(), role, tenant, confirm);
        return r ? json::to_compact(*r) : "error " + r.error().text;
    }
    std::string member(const std::string& reply, std::string_view name) const {
        auto doc = json::parse_value_in_text_order(reply);
        const json::Value* m = doc ? doc->find(name) : nullptr;
        // A missing member yields the whole reply, so that a failed comparison shows what came
        // back, including an error.
        return m ? json::to_compact(*m) : "(absent) " + reply;
    }
    // Falls back to the raw body when there is no key string in it, and to a marker when there was
    // no such request, so a mismatch explains itself without indexing out of range.
    std::string trust_pem(std::size_t request) const {
        const auto requests = cloud_.requests();
        if (request >= requests.size()) return "(no request)";
        auto body = json::parse_value_in_text_order(requests[request].body);
        const json::Value* pem = body ? body->find("publicKeyPem") : nullptr;
        return pem && pem->is_string() ? pem->as_string() : requests[request].body;
    }

    FakeGateway gateway_{"dtok"};
    FakeWorkerCloud cloud_{"dtok"};
};

// The rows fix the order of the checks. The first has a bad role and no tenant as well, yet only
// the missing confirmation is reported; the second shows that the role is judged next. Tenant ids
// are trimmed, as " ten_b " shows, but "ten" and "TEN_a" do not pass as ids.
TEST_F(AuthoritySwitch, RefusalsComeBeforeAnyRequestOrRun) {
    struct Case {
        std::string role, tenant;
        bool confirm;
        std::string error;
    };
    const Case cases[] = {
        {"boss", "", false, "confirm=true required"},
        {"boss", "ten_a", true, "role must be primary or satellite"},
        {"primary", "", true, "tenantId required"},
        {"primary", "ten", true, "tenantId required"},
        {"primary", "TEN_a", true, "tenantId required"},
        // Only the tenant's own signed-in home is switched, never another tenant's.
        {"primary", " ten_b ", true, "no signed-in worker home found for tenant ten_b; run rovoze login first"},
    };
    for (const Case& c : cases) EXPECT_EQ(set(c.role, c.tenant, c.confirm), "error " + c.error) << c.role << c.tenant;
    EXPECT_TRUE(gateway_.requests().empty());
    // A refused switch must leave the running worker alone, so not even `down` may have run.
    EXPECT_EQ(worker_.runs(), 0);
}

// The role is trimmed and lower-cased before use: " Satellite\t" is saved and reported as
// "satellite".
TEST_F(AuthoritySwitch, ASatelliteIsSavedAndRestartedWithoutTheCloud) {
    const std::string reply = set(" Satellite\t");
    EXPECT_EQ(reply, R"({"ok":true,"version":"rovoze.authority-role-apply.v1","role":"satellite","tenantId":"ten_a",)"
                     R"("nodeId":"wn_1","workerHome":")" + home().string() + R"(","preference":{"saved":true},)"
                     R"("cloudTrust":{"skipped":true,"reason":"satellite_or_no_cloud"},)"
                     R"("rovozeUp":{"ok":true,"stdout":"done"},"autostart":{"ok":true,"stdout":"done"},)"
                     R"("note":"This Mac is Satellite. Primary Authority should live on your home development machine."})");
    // The worker is taken down before it comes up in the new role, and autostart is enabled only
    // after that.
    EXPECT_EQ(worker_.history(), (std::vector<std::string>{"down", "up --satellite", "autostart enable"}));
    EXPECT_EQ(worker_.environment()["ROVOZE_WORKER_HOME"], home().string());
    const auto saved = gateway_.requests();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].method, "POST");
    EXPECT_EQ(saved[0].path, kRolePath);
    EXPECT_EQ(saved[0].body, R"({"role":"satellite","tenantId":"ten_a","confirm":true,"accountEmail":"w@x","nodeId":"wn_1"})");
    // The home does have a Cloud configured, so the absence of requests comes from the role and
    // not from a missing address.
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(AuthoritySwitch, APrimaryRegistersOnlyThePublicKeyBlockWithTheCloud) {
    // Before the run: no key yet (the first attempt defers, `up` makes the key, the second registers),
    // a key among other text (only its block goes), a file over the limit (deferred like none).
    struct Case {
        std::string pub;
        std::size_t requests;
    };
    const Case cases[] = {
        {"", 1},
        {"comment line\n" + std::string(kKeyBlock) + "trailer secret\n", 2},
        {std::string(64 * 1024, '#') + std::string(kKeyBlock), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pub.size());
        // The key left by the previous row must go, or the row that starts without one would
        // register on its first attempt and prove nothing about deferring.
        fs::remove(home() / "authority-receipt-ed25519.pem.pub");
        if (!c.pub.empty()) write_file(home() / "authority-receipt-ed25519.pem.pub", c.pub);
        // Requests pile up in the fake, so the count below is per row only after clearing.
        cloud_.clear_requests();
        const std::string reply = set("PRIMARY");
        EXPECT_EQ(member(reply, "cloudTrust"), R"({"trusted":true})");
        EXPECT_EQ(member(reply, "note"),
                  R"("This Mac is Primary for the tenant. Keep it awake. Other devices should stay Satellite.")");
        ASSERT_EQ(cloud_.requests().size(), c.requests);
        // Holds for every attempt, which shows that the comment line and the "trailer secret"
        // around the block never leave the machine.
        for (std::size_t i = 0; i < c.requests; ++i) EXPECT_EQ(trust_pem(i), kKeyBlock);
        const auto first = cloud_.requests().front();
        EXPECT_EQ(first.path, kTrustPath);
        EXPECT_EQ(first.header("authorization"), "Bearer dtok");
        EXPECT_TRUE(first.body.starts_with(R"({"tenantId":"ten_a","nodeId":"wn_1","publicKeyPem":)")) << first.body;
    }
    EXPECT_EQ(worker_.history().back(), "autostart enable");
}

// Trust is a side result: whatever happens to it is told in `cloudTrust`, while the reply as a
// whole stays `ok`. The rows cover no Cloud at all, a Cloud that answers 500 and echoes the token,
// which is redacted, a plain HTTP origin that is not loopback, and a node id without the "wn_"
// prefix.
TEST_F(AuthoritySwitch, TrustThatCannotBeRegisteredIsReportedAndTheSwitchGoesOn) {
    struct Case {
        std::string config;
        PeerAnswer cloud;
        std::string trust;
    };
    const Case cases[] = {
        {R"({"session":"dtok","tenantId":"ten_a","nodeId":"wn_1"})", {}, R"({"skipped":true,"reason":"satellite_or_no_cloud"})"},
        {R"({"session":"dtok","tenantId":"ten_a","cloud":"@CLOUD@","nodeId":"wn_1"})", {500, "nope dtok", "text/plain"},
         R"({"ok":false,"http":500,"error":"nope [REDACTED]"})"},
        {R"({"session":"dtok","tenantId":"ten_a","cloud":"http://cloud.example","nodeId":"wn_1"})", {},
         R"({"ok":false,"error":"worker Cloud origin must be HTTPS or loopback HTTP"})"},
        {R"({"session":"dtok","tenantId":"ten_a","cloud":"@CLOUD@","nodeId":"n-1"})", {},
         R"({"ok":false,"error":"nodeId missing on worker home; login/provide first","publicKeyPath":")" +
             (home() / "authority-receipt-ed25519.pem.pub").string() + "\"}"},
    };
    // With a key in place from the start, a missing key cannot be the reason why a row fails to
    // register.
    write_file(home() / "authority-receipt-ed25519.pem.pub", kKeyBlock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        config(home(), c.config);
        cloud_.answer(kTrustPath, c.cloud);
        const std::string reply = set("primary");
        EXPECT_EQ(member(reply, "ok"), "true");
        EXPECT_EQ(member(reply, "cloudTrust"), c.trust);
    }
}

TEST_F(AuthoritySwitch, AFailedUpEndsTheSwitchAfterThePreferenceWasSaved) {
    worker_.behave({.out = "out", .err = "err", .exit_code = 1});
    // The message puts the error output before the standard output, which gives "err out". The
    // failed `up` also means that autostart is never reached.
    EXPECT_EQ(set("primary"), "error rovoze up --primary failed: err out");
    EXPECT_EQ(worker_.history(), (std::vector<std::string>{"down", "up --primary"}));
    EXPECT_EQ(gateway_.requests().size(), 1u);

    // A program that cannot be started at all: `down` is passed over, `up` ends the switch.
    fs::remove(launcher());
    // With the launcher removed and PATH pointing at a folder without the program, there is
    // nothing left to start.
    env_.set("PATH", (box_.root() / "empty-path").string());
    const std::string reply = set("satellite");
    EXPECT_TRUE(reply.starts_with("error failed to run rovoze up: ")) << reply;
    // The failure is worded as a failed run of `up`, not as the CLI being unavailable.
    EXPECT_EQ(reply.find("rovoze CLI unavailable"), std::string::npos) << reply;
}

// The tenant decides the home, but the credentials come from the configured one. Of the two homes
// for ten_a, ".rovoze-worker" has no session and is passed over. The other has only the node id
// "bad", so the id falls back to "wn_session".
TEST_F(AuthoritySwitch, TheTenantHomeAndItsNodeIdAreFoundAmongTheCandidates) {
    // The configured home belongs to another tenant and gives the worker session (token, node id);
    // the tenant's home is a candidate without a node id of its own.
    config(home(), R"({"session":"dtok","tenantId":"ten_b","nodeId":"wn_session"})");
    const fs::path tenant_home = box_.home() / ".rovoze-worker-2";
    config(box_.home() / ".rovoze-worker", R"({"tenantId":"ten_a","nodeId":"wn_unsigned"})");
    config(tenant_home, R"({"session":"other","tenantId":"ten_a","identities":{"x":{"nodeId":"bad"}}})");
    const std::string reply = set("satellite");
    EXPECT_EQ(member(reply, "workerHome"), "\"" + tenant_home.string() + "\"");
    EXPECT_EQ(member(reply, "nodeId"), R"("wn_session")");
    EXPECT_EQ(worker_.environment()["ROVOZE_WORKER_HOME"], tenant_home.string());
    ASSERT_FALSE(gateway_.requests().empty());
    // The token sent is that of the configured home, not the "other" stored in the tenant's home.
    EXPECT_EQ(gateway_.requests().back().header("x-device-token"), "dtok");

    struct Case {
        std::string config, node_id;
    };
    // A top-level id counts only as a string starting with lower-case "wn_", with nothing required
    // after the prefix. Otherwise the identities are searched: "n-b" and the number 5 are skipped
    // and "wn_c" wins over the later "wn_d". An array of identities is not searched.
    const Case cases[] = {
        {R"({"nodeId":"wn_"})", "wn_"},
        {R"({"nodeId":"WN_1"})", "(none)"},
        {R"({"nodeId":7,"identities":{"b":{"nodeId":"n-b"},"a":5,"c":{"nodeId":"wn_c"},"d":{"nodeId":"wn_d"}}})", "wn_c"},
        {R"({"identities":[{"nodeId":"wn_a"}]})", "(none)"},
    };
    for (const Case& c : cases) {
        auto config = json::parse_in_text_order(c.config);
        ASSERT_TRUE(config);
        EXPECT_EQ(worker_node_id(*config).value_or("(none)"), c.node_id) << c.config;
    }
}

}  // namespace
}  // namespace lwcore::test
