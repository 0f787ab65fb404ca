/*
 * Checks how a stored Core session becomes a status document, a sharing summary and a URL for the
 * browser, and how shell activation requests are parsed and queued. The fixture tests write a
 * session into a temporary directory, script the reply of a fake identity authority, and compare
 * the broker's answer as compact JSON or as error text. The parser and channel tests at the end
 * need neither, since they work on request text and on an in-memory queue. Exact strings are
 * compared in many places, so a changed member order or error wording shows up here.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "session_broker/adoption.hpp"
#include "session_broker/session_contract.hpp"
#include "session_broker/session_status.hpp"
#include "session_broker/shell_activation.hpp"
#include "support/fake_identity.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

namespace json = fdn::json;
namespace fs = std::filesystem;

// Members are initialised in declaration order, and that order matters: the store is opened on the
// path of `dir_`, and the settings take their origin from `identity_`, so both of those must be
// declared first.
class SessionWorks : public ::testing::Test {
protected:
    // Replaces the stored session with one bound to the fake authority's origin. Passing
    // `std::nullopt` stores a session without a tenant. A failing ASSERT leaves only this helper,
    // so the calling test carries on after it.
    void store(std::optional<std::string> tenant = "tenant-a") {
        StoredSession s{std::string(kSessionSchema), test::fake_session_token(), identity_.origin(), "acct-1",
                        std::nullopt, "Ada", std::move(tenant), std::nullopt, std::string(kSessionAudience)};
        ASSERT_TRUE(store_session_locked(*store_, s));
    }
    // Flattens success and failure into one string, so that a table row can expect either with the
    // same comparison. The "error " prefix keeps a failure from being taken for a document.
    std::string status() {
        auto r = broker_session_status(settings_, *store_);
        return r ? json::to_compact(*r) : "error " + r.error().text;
    }

    test::FakeIdentity identity_;
    fdn::test::TempDir dir_{"lw-session-works"};
    std::shared_ptr<const DpapiSessionStore> store_ = open_session_store(dir_.path());
    BrokerSettings settings_{identity_.origin(), "compute", 3512};
};

// The stored session supplies what the reply leaves out: with no account in the reply, the id and
// the name "Ada" still appear. A tenant is described from the memberships, and one that none of
// them carries is reported with nulls and `member` false.
TEST_F(SessionWorks, StatusTable) {
    const std::string signed_in_head = R"({"schema":"lumenweaver.session-broker.status.v1","signedIn":true,)";
    struct Case {
        const char* what;
        std::optional<std::string> tenant;
        fdn::test::IdentityAnswer me;
        std::string status;  // exact, or a piece when it starts with "~"
        // Tells a refusal from a passing failure: after a 403 the session file must be gone, while
        // after a 500 or an unreadable reply it must still be there.
        bool file_kept;
    };
    // The first row is compared whole and names the Linux key-file storage, so it holds only where
    // the store reports that kind. In the membership row the stored tenant is the string "7": the
    // entry with the number 7 is passed over, and the second entry wins over the third, which
    // gives role 1 and name "N".
    const Case cases[] = {
        {"no account in the reply", std::nullopt, {200, R"({"memberships":[]})"},
         signed_in_head + R"("account":{"id":"acct-1","email":null,"displayName":"Ada"},"tenant":null,"profile":"compute",)"
                          R"("authority":"verified","secureStorage":"linux-aes-gcm-keyfile","expiresAt":null,"rovozeOrigin":")" +
             identity_.origin() + R"("})",
         true},
        {"a tenant no membership carries", "tenant-x", {200, test::FakeIdentity::me_body()},
         R"(~"tenant":{"id":"tenant-x","name":null,"type":null,"role":null,"member":false})", true},
        {"the first of two memberships, numbers never match", "7",
         {200, R"({"memberships":[{"tenantId":7,"role":"a"},{"tenantId":"7","role":1,"tenantName":"N"},{"tenantId":"7","role":"c"}]})"},
         R"(~"tenant":{"id":"7","name":"N","type":null,"role":1,"member":true})", true},
        {"a reply that is no object", "tenant-a", {200, "[1]"},
         R"(~"account":{"id":"acct-1","email":null,"displayName":"Ada"},"tenant":{"id":"tenant-a","name":null,"type":null,"role":null,"member":false})",
         true},
        {"500", "tenant-a", {500, "{}"}, "error Rovoze Identity authority returned HTTP 500", true},
        {"unreadable reply", "tenant-a", {200, "<html>"},
         "error Rovoze Identity authority is unreachable: identity response is not valid JSON", true},
        {"403", "tenant-a", {403, "{}"}, R"(~"authority":"revoked")", false},
    };
    for (const auto& c : cases) {
        // Stored anew for every row, because the tenant differs between rows and a revoked session
        // loses its file.
        store(c.tenant);
        identity_.answer("/api/auth/me", c.me);
        const std::string got = status();
        // A leading "~" asks for a substring match on the rest of the text, which keeps a row down
        // to the part it is about.
        if (c.status.starts_with('~')) {
            EXPECT_NE(got.find(c.status.substr(1)), std::string::npos) << c.what << ": " << got;
        } else {
            EXPECT_EQ(got, c.status) << c.what;
        }
        EXPECT_EQ(fs::exists(dir_ / "session.dpapi"), c.file_kept) << c.what;
    }
    EXPECT_EQ(core_login_url("https://id.example///"), "https://id.example/?core_auth=1");
}

TEST_F(SessionWorks, StatusSeesAChangeDuringVerification) {
    // The tenant changes while the authority is being asked: never reported as verified.
    store("tenant-a");
    // The held reply keeps `status()` waiting inside its verification request until `release()` is
    // called, which gives the other thread a fixed point at which to change the file.
    identity_.answer("/api/auth/me", {.body = test::FakeIdentity::me_body(), .held = true});
    std::thread change([&] {
        // The store must wait until the request has arrived; an earlier write would simply be the
        // session that gets verified. EXPECT rather than ASSERT lets a failed wait still reach
        // `release()`, since otherwise the main thread would stay with a held reply.
        EXPECT_TRUE(identity_.wait_for_request());
        store("tenant-b");
        identity_.release();
    });
    const std::string got = status();
    // Joined before the check, because destroying a joinable `std::thread` terminates the process.
    change.join();
    EXPECT_EQ(got, "error Core session changed during identity verification");
}

// The summary has a fixed set of members whatever the status looks like. Only a boolean `signedIn`
// decides the state: true gives "signed_in", false gives "signed_out", and the string "yes" or a
// status that is no object gives "unknown". A numeric account id becomes an empty string, and a
// failed status puts its text into `sessionError`.
TEST_F(SessionWorks, SharingSummary) {
    struct Case {
        fdn::Result<json::Value> status;
        std::string summary;
    };
    const Case cases[] = {
        {fdn::fail("boom"),
         R"({"state":"unknown","email":"","accountId":"","source":"core-session-broker","rovozeOrigin":null,"loginUrl":null,"sessionError":"boom"})"},
        {json::Value(5),
         R"({"state":"unknown","email":"","accountId":"","source":"core-session-broker","rovozeOrigin":null,"loginUrl":null,"sessionError":null})"},
        {json::parse_value(R"({"signedIn":false,"account":null,"loginUrl":"https://id.example/?core_auth=1"})").value(),
         R"({"state":"signed_out","email":"","accountId":"","source":"core-session-broker","rovozeOrigin":null,"loginUrl":"https://id.example/?core_auth=1","sessionError":null})"},
        {json::parse_value(R"({"signedIn":true,"account":{"id":"a1","email":"e@x"},"rovozeOrigin":"https://id.example"})").value(),
         R"({"state":"signed_in","email":"e@x","accountId":"a1","source":"core-session-broker","rovozeOrigin":"https://id.example","loginUrl":null,"sessionError":null})"},
        {json::parse_value(R"({"signedIn":"yes","account":{"id":5}})").value(),
         R"({"state":"unknown","email":"","accountId":"","source":"core-session-broker","rovozeOrigin":null,"loginUrl":null,"sessionError":null})"},
    };
    for (const auto& c : cases) {
        const auto s = session_status_json(c.status);
        EXPECT_EQ(json::to_compact(s.summary_document), c.summary);
        // The plain fields and the document carry the same facts twice, so they are checked
        // against each other and cannot drift apart.
        EXPECT_EQ(s.summary_document.find("state")->as_string(), s.state);
        EXPECT_EQ(s.summary_document.find("email")->as_string(), s.email);
        EXPECT_EQ(s.summary_document.find("accountId")->as_string(), s.account_id);
    }
}

// One opener records the URLs over three calls: without a session the login page opens, and with
// one a handoff URL is built from the token issued by the authority.
TEST_F(SessionWorks, WebsiteOpener) {
    std::vector<std::string> opened;
    auto opener = [&](std::string_view url) -> fdn::Result<void> {
        opened.emplace_back(url);
        return {};
    };
    auto kind = [&] {
        auto r = open_website_with_handoff(settings_, *store_, opener);
        return r ? r->find("urlKind")->as_string() : "error " + r.error().text;
    };
    EXPECT_EQ(kind(), "core_auth_login");
    store();
    EXPECT_EQ(kind(), "rovoze_handoff");
    // This reply names another site in `rovozeUrl`. The third URL must still begin with the
    // configured origin, so only the token is taken from the reply.
    identity_.answer("/api/auth/product-bridge/issue",
                     {200, R"({"token":")" + std::string(64, 'd') +
                               R"(","audience":"rovoze","expiresAt":"x","rovozeUrl":"https://elsewhere.example/?core_auth=1"})"});
    EXPECT_EQ(kind(), "rovoze_handoff");
    // An ASSERT, because the indexing below would run past the end if a call had opened nothing.
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[0], identity_.origin() + "/?core_auth=1");
    EXPECT_EQ(opened[1], identity_.origin() + "/?handoff=" + std::string(64, 'c') + "&handoff_audience=rovoze");
    EXPECT_EQ(opened[2], identity_.origin() + "/?handoff=" + std::string(64, 'd') + "&handoff_audience=rovoze");
    // The opener's own error text must come back unchanged.
    auto failing = [](std::string_view) -> fdn::Result<void> { return fdn::fail("cannot open Rovoze website: no browser"); };
    EXPECT_EQ(open_website_with_handoff(settings_, *store_, failing).error().text, "cannot open Rovoze website: no browser");
}

TEST(ShellActivationReader, Table) {
    using K = ShellActivation::Kind;
    struct Case {
        std::string body;
        std::string result;  // "kind:value" or the error
    };
    auto kind_name = [](K k) {
        switch (k) {
            case K::OpenHome: return "home";
            case K::OpenSharing: return "sharing";
            case K::DeepLink: return "link";
            case K::OpenZuzod: return "zuzod";
        }
        return "";
    };
    // Exactly 8192 characters: one slash, 8185 letters and the six of ".zuzod". This is the
    // longest path accepted.
    const std::string long_path = "/" + std::string(8192 - 7, 'p') + ".zuzod";
    const std::string long_link = "lumenweaver://x/" + std::string(8192 - 16, 'l');
    // The extension matches in any case, but the path is returned as written, so "a.ZUZOD" keeps
    // its capitals. With two `action` parameters the supported first one is enough for the link to
    // pass, although the second is "bad"; an empty action is refused.
    const Case cases[] = {
        {R"({"action":"open-sharing"})", "sharing:"},
        {R"({"action":"open-zuzod","path":"/home/u/a.ZUZOD"})", "zuzod:/home/u/a.ZUZOD"},
        {R"({"action":"open-zuzod","path":")" + long_path + R"("})", "zuzod:" + long_path},
        {R"({"action":"open-zuzod","path":")" + long_path + R"(x.zuzod"})", "open-zuzod needs an absolute .zuzod path"},
        {R"({"action":"open-zuzod","path":"-a.zuzod"})", "open-zuzod needs an absolute .zuzod path"},
        {R"({"action":"open-zuzod","path":"home/a.zuzod"})", "open-zuzod needs an absolute .zuzod path"},
        {R"({"action":"open-zuzod"})", "open-zuzod needs an absolute .zuzod path"},
        {R"({"action":"deep-link","url":")" + long_link + R"("})", "link:" + long_link},
        {R"({"action":"deep-link","url":")" + long_link + R"(l"})", "shell deep link exceeds limit"},
        {R"({"action":"deep-link","url":"lumenweaver://sharing"})", "link:lumenweaver://sharing"},
        {R"({"action":"deep-link","url":"lumenweaver://x?a=1&action=import-workspaces&action=bad"})",
         "link:lumenweaver://x?a=1&action=import-workspaces&action=bad"},
        {R"({"action":"deep-link","url":"lumenweaver://x?action="})", "shell deep link action is not supported"},
        {R"({"action":"deep-link","url":"https://example.org/"})", "shell deep link must use a non-auth lumenweaver URL"},
        {R"({"action":"deep-link","url":""})", "shell deep link is invalid"},
        {R"({"action":5})", "shell activation action is invalid"},
        {R"({"action":"open-file"})", "shell activation action is invalid"},
        {"{", "request body must be JSON"},
    };
    for (const auto& c : cases) {
        auto r = parse_shell_activation(c.body);
        EXPECT_EQ(r ? std::string(kind_name(r->kind)) + ":" + r->value : r.error().text, c.result) << c.body.substr(0, 80);
    }
}

// Messages arrive in the order sent, even when they come through different copies of the sender.
TEST(ActivationChannel, OrderAndDisconnection) {
    auto channel = ActivationChannel::create();
    ActivationSender copy = channel.sender;
    EXPECT_TRUE(forward_shell_activation(channel.sender, {ShellActivation::Kind::OpenHome, {}}));
    EXPECT_TRUE(copy.send({{ShellActivation::Kind::DeepLink, "lumenweaver://a"}, false}));
    ActivationMessage m;
    ASSERT_EQ(channel.receiver.try_receive(m), ActivationReceiver::State::Message);
    EXPECT_EQ(m.activation.kind, ShellActivation::Kind::OpenHome);
    ASSERT_EQ(channel.receiver.try_receive(m), ActivationReceiver::State::Message);
    EXPECT_EQ(m.activation.value, "lumenweaver://a");
    EXPECT_EQ(channel.receiver.try_receive(m), ActivationReceiver::State::Empty);
    // Dropping one sender leaves the channel merely empty, because the copy is still alive. Only
    // when the last one goes does the receiver see a disconnection.
    channel.sender = ActivationSender();
    EXPECT_EQ(channel.receiver.try_receive(m), ActivationReceiver::State::Empty);
    copy = ActivationSender();
    EXPECT_EQ(channel.receiver.try_receive(m), ActivationReceiver::State::Disconnected);

    auto orphaned = ActivationChannel::create();
    // Replacing the receiver destroys the connected one, so forwarding must report an error
    // instead of queueing a message nobody will read.
    orphaned.receiver = ActivationReceiver();
    EXPECT_EQ(forward_shell_activation(orphaned.sender, {}).error().text, "running shell activation receiver is unavailable");
}

}  // namespace
}  // namespace lwcore
