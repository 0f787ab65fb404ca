/*
 * Drives the session broker with raw HTTP requests while a fake identity service gives prepared
 * answers, and compares the replies as text, so field order and wording count. A test sets an
 * answer with identity_.answer, sends with call or adopt, and then looks for the effects in the
 * reply, the session file and the requests the fake recorded. An answer stands until another is
 * set for the same path, so it has to be in place before the call that needs it. Shell activations
 * leave the broker by a queue instead, which the tests empty through next_activation.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "broker_test_support.hpp"
#include "session_broker/session_contract.hpp"
#include "session_broker/tickets.hpp"

namespace lwcore::test {
namespace {

namespace fs = std::filesystem;

// Ends with its own CRLF, so further header lines can be appended directly, as in kJson + "Origin:
// ...\r\n".
const std::string kJson = "Content-Type: application/json\r\n";

// Both arguments are spliced in without escaping, so they must hold nothing JSON would need
// escaped. The default audience gives a reply the broker accepts; "lwc" gives one that is well
// formed but refused.
std::string redeem_reply(const std::string& token, const std::string& audience = "core") {
    return R"({"session":{"token":")" + token + R"(","expiresAt":"2030-01-01T00:00:00Z","audience":")" + audience +
           R"("},"account":{"id":"acct-1","email":"ada@example.test","displayName":"Ada"},"tenantId":"tenant-a"})";
}

// Gives each test a redemption answer that lets adopt() succeed. Tests that need a failing
// redemption replace it and have to put the good one back before adopting again.
class SessionRoutes : public BrokerTest {
protected:
    void SetUp() override {
        BrokerTest::SetUp();
        identity_.answer("/api/auth/redeem-token", {200, redeem_reply(fake_session_token())});
    }
    // Clears the recorded requests after adopting, so that a later seen[0] is the first request
    // made after sign-in. A failed ASSERT_EQ leaves only this helper, not the test that called it.
    void sign_in() {
        ASSERT_EQ(adopt().status_line, "HTTP/1.1 200 OK");
        identity_.clear_requests();
    }
    // Comparing the whole list, in order of arrival, also shows that no other request was made.
    std::vector<std::string> identity_paths() const {
        std::vector<std::string> paths;
        for (const auto& r : identity_.requests()) paths.push_back(r.method + " " + r.target);
        return paths;
    }
    // Takes the receiver's mutex around the read because the broker shares that receiver. It does
    // not wait: an empty queue gives State::Empty, so the activation must have been queued before
    // this is called.
    ActivationReceiver::State next_activation(ActivationMessage& m) {
        std::lock_guard lock(broker_->receiver_mutex);
        return broker_->activation_receiver.try_receive(m);
    }
};

// With no session the broker answers from its own state. The request is checked before the
// sign-in: audience "LWC" gets 400 although nobody is signed in, and only the valid "lwc" gets as
// far as the 401.
TEST_F(SessionRoutes, SignedOut) {
    const RawReply status = call("GET", "/api/session/status");
    EXPECT_EQ(status.status_line, "HTTP/1.1 200 OK");
    // The login URL is built from the configured identity origin, which differs from run to run,
    // so it is spliced in rather than written out.
    EXPECT_EQ(status.body, R"({"schema":"lumenweaver.session-broker.status.v1","signedIn":false,"account":null,)"
                           R"("tenant":null,"profile":"base","authority":"signed-out","secureStorage":"linux-aes-gcm-keyfile",)"
                           R"("loginUrl":")" + identity_.origin() + R"(/?core_auth=1"})");
    struct Case {
        std::string path, body, status_line, reply;
    };
    // Audience names are matched by case, and a number is refused with the same text as an unknown
    // name. Logging out while signed out is a success and needs no JSON body, so it can be
    // repeated without harm.
    const Case cases[] = {
        {"/api/session/ticket", R"({"audience":"LWC"})", "HTTP/1.1 400 Bad Request",
         R"({"error":"audience must be one of lwc|tessery|re-diru|rovoze"})"},
        {"/api/session/ticket", R"({"audience":5})", "HTTP/1.1 400 Bad Request",
         R"({"error":"audience must be one of lwc|tessery|re-diru|rovoze"})"},
        {"/api/session/ticket", R"({"audience":"lwc"})", "HTTP/1.1 401 Unauthorized", R"({"error":"Core is signed out"})"},
        {"/api/session/ticket", "not json", "HTTP/1.1 400 Bad Request", R"({"error":"request body must be JSON"})"},
        {"/api/session/logout", "", "HTTP/1.1 200 OK", R"({"revoked":true,"alreadySignedOut":true})"},
    };
    for (const auto& c : cases) {
        const RawReply r = call("POST", c.path, c.body, kJson);
        EXPECT_EQ(r.status_line, c.status_line) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    // None of the calls above, the logout included, may contact the identity service when there is
    // no session to act for.
    EXPECT_TRUE(identity_.requests().empty());
}

// Follows one session from adoption to its end: redeemed, stored, announced to the shell, then
// refused by the identity service and removed.
TEST_F(SessionRoutes, AdoptionThenRevocation) {
    const RawReply adopted = adopt();
    EXPECT_EQ(adopted.status_line, "HTTP/1.1 200 OK");
    // The redemption reply names only the tenant's id, so role and member show that more was
    // learned about the tenant before this reply was written. The account keys come in
    // alphabetical order here, unlike in the ticket reply.
    EXPECT_EQ(adopted.body,
              R"({"schema":"lumenweaver.session-broker.status.v1","signedIn":true,)"
              R"("account":{"displayName":"Ada","email":"ada@example.test","id":"acct-1"},)"
              R"("tenant":{"id":"tenant-a","name":null,"type":null,"role":"owner","member":true},"profile":"base",)"
              R"("authority":"verified","secureStorage":"linux-aes-gcm-keyfile","expiresAt":"2030-01-01T00:00:00Z",)"
              R"("rovozeOrigin":")" + identity_.origin() + R"("})");
    EXPECT_TRUE(fs::exists(session_file()));
    const auto seen = identity_.requests();
    // Adoption makes exactly two identity requests. The redemption carries no Authorization
    // because there is no session yet; the second already uses the token that the first one
    // returned.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/api/auth/redeem-token");
    EXPECT_EQ(seen[0].body, R"({"token":")" + std::string(64, 'a') + R"(","purpose":"handoff","audience":"core"})");
    EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
    EXPECT_EQ(seen[1].header("authorization"), "Bearer " + fake_session_token());

    // The running shell is asked for a background Sharing open.
    ActivationMessage m;
    // Nothing was posted to the activation route, so this message can only come from the adoption
    // itself.
    ASSERT_EQ(next_activation(m), ActivationReceiver::State::Message);
    EXPECT_EQ(m.activation.kind, ShellActivation::Kind::OpenSharing);
    EXPECT_TRUE(m.background);

    // A 401 from the authority ends the session locally. The first status call reports "revoked"
    // and removes the file; the second finds no file and reports "signed-out", so a caller sees
    // the revocation once.
    identity_.answer("/api/auth/me", {401, R"({"error":"expired"})"});
    EXPECT_NE(call("GET", "/api/session/status").body.find(R"("authority":"revoked")"), std::string::npos);
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_NE(call("GET", "/api/session/status").body.find(R"("authority":"signed-out")"), std::string::npos);
}

// Goes through adoption in three stages: requests refused before the identity service is asked,
// redemption replies refused after it, and at last an adoption that succeeds on the same broker.
TEST_F(SessionRoutes, AdoptionRefusals) {
    struct Case {
        std::string body, extra, error;
    };
    const std::string hex = std::string(64, 'a');
    // The cases are built so that one rule decides each of them. For example, hex.substr(1) + "g"
    // is 63 + 1 = 64 characters, so the length is right and only the last character is no hex
    // digit. The order of checks shows too: "auth?origin=x" has a bad origin as well, yet the
    // missing ticket is what gets reported. JSON without a url, be it an object or an array,
    // counts as an invalid URL and not as invalid JSON.
    const Case cases[] = {
        {R"({"url":")" + callback_url("http://127.0.0.1:1") + R"("})", "",
         "auth callback origin does not match the configured Identity authority"},
        {R"({"url":")" + callback_url(identity_.origin()) + R"("})", "Origin: https://example.invalid\r\n",
         "cross-origin session request is forbidden"},
        {R"({"url":")" + callback_url(identity_.origin()) + R"("})", "Sec-Fetch-Site: cross-site\r\n",
         "cross-site session request is forbidden"},
        {"{}", "", "auth callback URL is invalid"},
        {"[1]", "", "auth callback URL is invalid"},
        {"nope", "", "request body must be JSON"},
        {R"({"url":"lumenweaver://auth/x?ticket=)" + hex + R"("})", "", "auth callback must use lumenweaver://auth"},
        {R"({"url":"lumenweaver://auth?origin=x"})", "", "auth callback ticket is missing"},
        {R"({"url":"lumenweaver://auth?ticket=)" + hex.substr(1) + R"(g"})", "", "auth callback ticket has an invalid format"},
        {R"({"url":"lumenweaver://auth?ticket=)" + hex + R"("})", "", "auth callback origin is missing"},
        {R"({"url":"lumenweaver://auth?ticket=)" + hex + R"(&origin=http://id.example"})", "",
         "identity origin must be HTTPS or loopback HTTP"},
    };
    for (const auto& c : cases) {
        const RawReply r = call("POST", "/api/session/adopt", c.body, kJson + c.extra);
        EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request") << c.error;
        EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})");
    }
    // The refusals come before any network use, so the ticket in a refused callback is never sent
    // to the identity service.
    EXPECT_TRUE(identity_.requests().empty());
    EXPECT_FALSE(fs::exists(session_file()));

    // A redemption reply that breaks the contract stores nothing.
    identity_.answer("/api/auth/redeem-token", {200, redeem_reply(fake_session_token(), "lwc")});
    // "lwc" is a valid audience for a product ticket but not for the broker's own session, which
    // has to be "core".
    EXPECT_EQ(adopt().body, R"({"error":"Core auth ticket redemption returned an invalid contract"})");
    identity_.answer("/api/auth/redeem-token", {200, redeem_reply("sess_" + std::string(20, 'x'))});
    // The audience is right this time; the token of 5 + 20 = 25 characters is what breaks the
    // contract, and the text is the same as for a wrong audience.
    EXPECT_EQ(adopt().body, R"({"error":"Core auth ticket redemption returned an invalid contract"})");
    identity_.answer("/api/auth/redeem-token", {403, "{}"});
    // An HTTP failure is told apart from a bad contract, and its status number is passed on in the
    // text.
    EXPECT_EQ(adopt().body, R"({"error":"Core auth ticket redemption failed: HTTP 403"})");
    EXPECT_FALSE(fs::exists(session_file()));

    // Without an Origin (the second instance) the same adoption succeeds; the broker's own page too.
    identity_.answer("/api/auth/redeem-token", {200, redeem_reply(fake_session_token())});
    // An Origin equal to the broker's own host is accepted, where the foreign Origin in the table
    // above was refused.
    EXPECT_EQ(adopt("Origin: http://" + host() + "\r\nSec-Fetch-Site: same-origin\r\n").status_line, "HTTP/1.1 200 OK");
    EXPECT_TRUE(fs::exists(session_file()));
}

// One sign-in serves all cases, so it also shows that a failed mint does not end the session:
// tickets are still issued after the case where the identity service answers 401.
TEST_F(SessionRoutes, Tickets) {
    sign_in();
    const std::string ticket(64, 'c');
    struct Case {
        std::string audience;
        // What the identity service answers to the mint request of this case; the remaining fields
        // are what the broker must make of it.
        fdn::test::IdentityAnswer mint;
        std::string status_line;
        std::string body;  // exact, or a piece of it when it starts with "~"
    };
    // The full reply for "lwc", which has no rovozeUrl. Account keys keep the order id, email,
    // displayName here, and the tenant is reduced to its id.
    const std::string base = R"({"schema":"lumenweaver.session-broker.ticket.v1","ticket":")" + ticket +
                             R"(","audience":"lwc","expiresAt":"2030-01-01T00:05:00Z","rovozeOrigin":")" + identity_.origin() +
                             R"(","account":{"id":"acct-1","email":"ada@example.test","displayName":"Ada"},"tenant":{"id":"tenant-a"}})";
    // The text in more goes in just before the closing brace, so it must start with a comma, as in
    // ,"rovozeUrl":"...".
    auto mint = [&](const std::string& token, const std::string& audience, const std::string& more = "") {
        return fdn::test::IdentityAnswer{200, R"({"token":")" + token + R"(","audience":")" + audience +
                                             R"(","expiresAt":"2030-01-01T00:05:00Z")" + more + "}"};
    };
    // A ticket of 63 characters is one short, and the audience in the mint reply must be the one
    // asked for. For "rovoze" the broker adds a URL: it keeps the service's rovozeUrl when that
    // has the identity origin, and otherwise, whether absent or on another host, builds /?handoff=
    // from the ticket. Sixty-four times "z" has the right length and passes the mint check, but
    // fails the stricter check made when that URL is built.
    const Case cases[] = {
        {"lwc", mint(ticket, "lwc"), "HTTP/1.1 200 OK", base},
        {"lwc", mint(std::string(63, 'c'), "lwc"), "HTTP/1.1 400 Bad Request",
         R"({"error":"product ticket mint returned an invalid contract"})"},
        {"lwc", mint(ticket, "tessery"), "HTTP/1.1 400 Bad Request",
         R"({"error":"product ticket mint returned an invalid contract"})"},
        {"lwc", {401, "{}"}, "HTTP/1.1 400 Bad Request", R"({"error":"product ticket mint failed: HTTP 401"})"},
        {"rovoze", mint(ticket, "rovoze"), "HTTP/1.1 200 OK",
         "~\"rovozeUrl\":\"" + identity_.origin() + "/?handoff=" + ticket + "&handoff_audience=rovoze\"}"},
        {"rovoze", mint(ticket, "rovoze", R"(,"rovozeUrl":")" + identity_.origin() + R"(/?core_auth=1")"), "HTTP/1.1 200 OK",
         "~\"rovozeUrl\":\"" + identity_.origin() + "/?core_auth=1\"}"},
        {"rovoze", mint(ticket, "rovoze", R"(,"rovozeUrl":"https://elsewhere.example/?core_auth=1")"), "HTTP/1.1 200 OK",
         "~\"rovozeUrl\":\"" + identity_.origin() + "/?handoff="},
        {"rovoze", mint(std::string(64, 'z'), "rovoze"), "HTTP/1.1 400 Bad Request",
         R"({"error":"website handoff ticket has an invalid format"})"},
    };
    for (const auto& c : cases) {
        identity_.answer("/api/auth/product-bridge/issue", c.mint);
        const RawReply r = call("POST", "/api/session/ticket", R"({"audience":")" + c.audience + R"("})", kJson);
        EXPECT_EQ(r.status_line, c.status_line) << c.body;
        // The "~" is only a mark for the test, so substr(1) drops it before the search. The piece
        // must occur somewhere in the body, which is printed whole on failure.
        if (c.body.starts_with('~')) {
            EXPECT_NE(r.body.find(c.body.substr(1)), std::string::npos) << r.body;
        } else {
            EXPECT_EQ(r.body, c.body);
        }
    }
    const auto seen = identity_.requests();
    ASSERT_FALSE(seen.empty());
    // The tenant was not in the caller's request; the broker adds the one from the stored session.
    EXPECT_EQ(seen[0].body, R"({"target":"lwc","tenantId":"tenant-a"})");
    // The session is live and the audience valid, so the Origin line alone causes this refusal.
    EXPECT_EQ(call("POST", "/api/session/ticket", R"({"audience":"lwc"})", "Origin: https://example.invalid\r\n").body,
              R"({"error":"cross-origin session request is forbidden"})");
}

// The local sign-out must not depend on the identity service: whatever it answers, the session
// file goes. The reply reports the local and the remote outcome separately.
TEST_F(SessionRoutes, LogoutRemoteOutcomes) {
    struct Case {
        fdn::test::IdentityAnswer remote;
        std::string body;
    };
    // A 200 counts by its status alone, as its body here is not even JSON. A 401 also counts as
    // revoked. A 500 or a reply without a readable status line leaves revoked false and gives the
    // cause in remoteError.
    const Case cases[] = {
        {{200, "not even json"}, R"({"revoked":true,"localSignedOut":true})"},
        {{401, "{}"}, R"({"revoked":true,"localSignedOut":true})"},
        {{500, "{}"}, R"({"revoked":false,"localSignedOut":true,"remoteError":"HTTP 500"})"},
        {{.raw = "garbage\r\n\r\n"}, R"({"revoked":false,"localSignedOut":true,"remoteError":"transport Bad Status"})"},
    };
    for (const auto& c : cases) {
        // The logout of the round before removed the session, so each case needs a new one.
        // Signing in also clears the recorded requests, without which the path check below would
        // see the adoption too.
        sign_in();
        identity_.answer("/api/auth/logout", c.remote);
        EXPECT_EQ(call("POST", "/api/session/logout", "{}", kJson).body, c.body);
        EXPECT_FALSE(fs::exists(session_file()));
        // Exactly one request: a failed remote logout is not tried again.
        EXPECT_EQ(identity_paths(), std::vector<std::string>{"POST /api/auth/logout"});
        // The token has to be sent although the local file is gone by the end, so the broker must
        // read it before deleting.
        EXPECT_EQ(identity_.requests()[0].header("authorization"), "Bearer " + fake_session_token());
    }
    sign_in();
    // "same-site" is refused as well, since another host or port of the same site is still another
    // origin. The refused request must leave the session in place.
    EXPECT_EQ(call("POST", "/api/session/logout", "", "Sec-Fetch-Site: same-site\r\n").body,
              R"({"error":"cross-site session request is forbidden"})");
    EXPECT_TRUE(fs::exists(session_file()));
}

// The tenant switch may be called from a page on the identity origin, so it has CORS rules that
// the other session routes tested here do not show. The preflights come first and need no session.
TEST_F(SessionRoutes, TenantPreflightAndSwitch) {
    const std::string origin = identity_.origin();
    // One unbroken block, so order and lower-case names count. The preflight is compared with it
    // exactly, and the later replies are searched for it as a whole.
    const std::string cors = "access-control-allow-origin: " + origin +
                             "\r\naccess-control-allow-methods: POST\r\naccess-control-allow-headers: content-type\r\n"
                             "access-control-allow-private-network: true\r\naccess-control-max-age: 600\r\nvary: Origin\r\n";
    // The last header has no CRLF because the head is compared without its final line end.
    const std::string fixed = "cache-control: no-store\r\nx-content-type-options: nosniff\r\nconnection: close";
    // Requested header names are compared without regard to case, and the empty entry after the
    // trailing comma is ignored.
    const RawReply pre = call("OPTIONS", "/api/session/tenant", "",
                              "Origin: " + origin + "\r\nAccess-Control-Request-Method: POST\r\n"
                                                    "Access-Control-Request-Headers: Content-Type, \r\n");
    EXPECT_EQ(pre.status_line, "HTTP/1.1 204 No Content");
    EXPECT_EQ(pre.head, "content-length: 0\r\n" + cors + fixed);
    struct Pre {
        std::string headers, status_line, body;
    };
    // An OPTIONS request without an Origin is no preflight and gets 405. The broker's own origin
    // gets 403, because only the identity origin is granted CORS here. In the last case
    // content-type would pass, but one unknown name refuses the whole list.
    const Pre pres[] = {
        {"", "HTTP/1.1 405 Method Not Allowed", R"({"error":"method not allowed"})"},
        {"Origin: http://" + host() + "\r\n", "HTTP/1.1 403 Forbidden", R"({"error":"cross-origin tenant switch is forbidden"})"},
        {"Origin: " + origin + "\r\nAccess-Control-Request-Headers: content-type, x-extra\r\n", "HTTP/1.1 403 Forbidden",
         R"({"error":"preflight asks for a method or header the tenant switch does not accept"})"},
    };
    for (const auto& p : pres) {
        const RawReply r = call("OPTIONS", "/api/session/tenant", "", p.headers);
        EXPECT_EQ(r.status_line, p.status_line) << p.headers;
        EXPECT_EQ(r.body, p.body) << p.headers;
    }

    sign_in();
    struct Case {
        std::string headers, body, status_line, reply;  // reply: exact, or a piece when it starts with "~"
        // Whether the reply must carry the CORS block. Errors sent to the identity page carry it
        // too, since without it a browser would hide the error text from that page.
        bool cors;
    };
    // Says "cross-site" and is still let through, because its Origin is the identity origin. The
    // same-site case in the table has no Origin to excuse it and is refused.
    const std::string from_site = "Content-Type: application/json\r\nOrigin: " + origin + "\r\nSec-Fetch-Site: cross-site\r\n";
    // The media type is matched by case, so "Application/JSON" fails, while a parameter such as
    // charset is allowed. Tenant ids are trimmed first: two spaces become empty and count as
    // missing, and " tenant-b " becomes tenant-b. A well-formed id can still be refused when the
    // account is not a member. The successful switches stand last, so the refusals run against the
    // tenant from sign-in.
    const Case cases[] = {
        {"Content-Type: text/plain\r\n", R"({"tenantId":"tenant-b"})", "HTTP/1.1 400 Bad Request",
         R"({"error":"tenant switch requires application/json"})", false},
        {"Content-Type: Application/JSON\r\n", R"({"tenantId":"tenant-b"})", "HTTP/1.1 400 Bad Request",
         R"({"error":"tenant switch requires application/json"})", false},
        {kJson + "Origin: https://example.invalid\r\n", R"({"tenantId":"tenant-b"})", "HTTP/1.1 403 Forbidden",
         R"({"error":"cross-origin tenant switch is forbidden"})", false},
        {kJson + "Sec-Fetch-Site: same-site\r\n", R"({"tenantId":"tenant-b"})", "HTTP/1.1 403 Forbidden",
         R"({"error":"cross-site tenant switch is forbidden"})", false},
        {from_site, "nope", "HTTP/1.1 400 Bad Request", R"({"error":"request body must be JSON"})", true},
        {from_site, R"({"tenantId":"  "})", "HTTP/1.1 400 Bad Request", R"({"error":"tenantId is required"})", true},
        {from_site, R"({"tenantId":"a/b"})", "HTTP/1.1 400 Bad Request", R"({"error":"tenantId has an invalid format"})", true},
        {from_site, R"({"tenantId":")" + std::string(129, 't') + R"("})", "HTTP/1.1 400 Bad Request",
         R"({"error":"tenantId has an invalid format"})", true},
        {from_site, R"({"tenantId":"tenant-z"})", "HTTP/1.1 403 Forbidden",
         R"({"error":"account is not a member of tenant tenant-z"})", true},
        {"Content-Type: application/json; charset=utf-8\r\n", R"({"tenantId":" tenant-b "})", "HTTP/1.1 200 OK",
         R"(~"tenant":{"id":"tenant-b","name":null,"type":null,"role":"member","member":true})", false},
        {from_site, R"({"tenantId":"tenant-b"})", "HTTP/1.1 200 OK", R"(~"tenant":{"id":"tenant-b")", true},
    };
    for (const auto& c : cases) {
        const RawReply r = call("POST", "/api/session/tenant", c.body, c.headers);
        EXPECT_EQ(r.status_line, c.status_line) << c.body << " " << c.headers;
        if (c.reply.starts_with('~')) {
            EXPECT_NE(r.body.find(c.reply.substr(1)), std::string::npos) << r.body;
        } else {
            EXPECT_EQ(r.body, c.reply);
        }
        // Checks both ways: the block must be there for the identity origin and must be absent for
        // other callers.
        EXPECT_EQ(r.head.find(cors) != std::string::npos, c.cors) << c.body << " " << c.headers;
    }
    // A separate request sees the new tenant, so the switch was kept and not only echoed in its
    // own reply.
    EXPECT_NE(call("GET", "/api/session/status").body.find(R"("tenant":{"id":"tenant-b")"), std::string::npos);
}

// Forces one order of events between two threads: the switch has asked the authority and is
// waiting, the session is deleted, and only then does the answer arrive. The switch must notice
// the change instead of writing its older copy back.
TEST_F(SessionRoutes, TenantSwitchNeverOverwritesAChangedSession) {
    sign_in();
    // A sign-out lands while the authority is being asked.
    identity_.answer("/api/auth/me", {.body = test::FakeIdentity::me_body(), .held = true});
    // The order of these three steps is the test. Releasing before the logout would let the switch
    // finish on a session that is still unchanged.
    std::thread sign_out([&] {
        EXPECT_TRUE(identity_.wait_for_request());
        EXPECT_TRUE(logout_session(*broker_->store));
        identity_.release();
    });
    const RawReply r = call("POST", "/api/session/tenant", R"({"tenantId":"tenant-b"})", kJson);
    // Joined before the checks below, so the thread's own expectations are complete and it no
    // longer uses this test's variables.
    sign_out.join();
    EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r.body, R"({"error":"Core session changed during tenant switch; nothing was stored"})");
    EXPECT_FALSE(fs::exists(session_file()));
}

// A session file that is no plain file of a sane size (a FIFO without a writer, a link to the zero
// device, a file of 1 GiB) is a broken session, found out at once: status and tickets answer with
// the read failure, and the broker goes on serving.
TEST_F(SessionRoutes, SpecialSessionFilesAreBrokenWithoutAWait) {
    // A reply that does not come within the limit is a broker held by the read.
    auto call_within_limit = [&](const std::string& method, const std::string& target, const std::string& body) {
        const int fd = connect_loopback(port());
        // This text matches no expected status line, so a failed connection shows up in the
        // comparison of the caller.
        if (fd < 0) return RawReply{"(no connection)", {}, {}};
        // Twenty seconds for each receive, not for the whole reply. A broker stuck on the file
        // then gives a failed comparison rather than a test that hangs.
        const timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        fdn::test::send_all(fd, request(method, target, body, kJson));
        std::string reply = read_to_end(fd);
        ::close(fd);
        return split_reply(reply);
    };
    // The plant function must find the path free, and cause is the part of the error text that
    // differs between the cases.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        std::string cause;
    };
    // Opening a FIFO for reading normally blocks until a writer comes, and the zero device never
    // reaches an end, so a plain open and read would hang on either.
    const Case cases[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file (os error 22)"},
        {"link to the zero device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "not a regular file (os error 22)"},
        {"1 GiB", [](const fs::path& p) {
             { std::ofstream(p) << "sealed"; }
             // The inner block closes the stream first, so its bytes are written before the size
             // is set. Growing the file to 1 << 30 = 1073741824 bytes this way writes no data, so
             // the case stays quick.
             fs::resize_file(p, std::uintmax_t{1} << 30);
         }, "File too large (os error 27)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before planted, as mkfifo and create_symlink fail on an existing
        // path. For the link this removes the link itself and not the device.
        fs::remove(session_file());
        c.plant(session_file());
        const std::string broken = R"({"error":"cannot read DPAPI session ciphertext: )" + c.cause + R"("})";
        const RawReply status = call_within_limit("GET", "/api/session/status", "");
        EXPECT_EQ(status.status_line, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(status.body, broken);
        // The second request shows that the first did not tie up the broker. A broken file is also
        // not taken for a missing one, which would give 401.
        const RawReply ticket = call_within_limit("POST", "/api/session/ticket", R"({"audience":"lwc"})");
        EXPECT_EQ(ticket.status_line, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(ticket.body, broken);
    }
    fs::remove(session_file());
    // With the file gone the broker counts as signed out again, so the earlier read failures have
    // left nothing behind.
    EXPECT_EQ(call("POST", "/api/session/logout", "", kJson).body, R"({"revoked":true,"alreadySignedOut":true})");
}

// Posts refused and accepted activations together and then reads the queue, which must hold the
// accepted ones alone, in the order they were sent.
TEST_F(SessionRoutes, Activation) {
    struct Case {
        std::string headers, body, status_line, reply;
    };
    // Unlike the tenant switch, this route refuses the identity origin and accepts only the
    // broker's own, for which localhost with the right port will do. Auth links are turned away
    // here because adoption has its own route. The scheme and the .zuzod ending are matched
    // without regard to case, and "open%2Dhome" is accepted as the action open-home.
    const Case cases[] = {
        {"Content-Type: text/plain\r\n", R"({"action":"open-home"})", "HTTP/1.1 400 Bad Request",
         R"({"error":"shell activation requires application/json"})"},
        {kJson + "Sec-Fetch-Site: same-site\r\n", R"({"action":"open-home"})", "HTTP/1.1 400 Bad Request",
         R"({"error":"cross-site shell activation is forbidden"})"},
        {kJson + "Origin: " + identity_.origin() + "\r\n", R"({"action":"open-home"})", "HTTP/1.1 400 Bad Request",
         R"({"error":"cross-origin shell activation is forbidden"})"},
        {kJson, R"({"action":"deep-link","url":"lumenweaver://tray?action=open-file"})", "HTTP/1.1 400 Bad Request",
         R"({"error":"shell deep link action is not supported"})"},
        {kJson, R"({"action":"deep-link","url":"lumenweaver://auth/?ticket=x"})", "HTTP/1.1 400 Bad Request",
         R"({"error":"shell deep link must use a non-auth lumenweaver URL"})"},
        {kJson, R"({"action":"deep-link"})", "HTTP/1.1 400 Bad Request", R"({"error":"shell deep link is invalid"})"},
        {kJson, R"({"action":"open-zuzod","path":"a.zuzod"})", "HTTP/1.1 400 Bad Request",
         R"({"error":"open-zuzod needs an absolute .zuzod path"})"},
        {kJson, R"([1])", "HTTP/1.1 400 Bad Request", R"({"error":"shell activation action is invalid"})"},
        {kJson, R"({"action":"open-home","url":"x"})", "HTTP/1.1 200 OK", R"({"ok":true})"},
        {kJson + "Origin: http://localhost:" + std::to_string(port()) + "\r\nSec-Fetch-Site: same-origin\r\n",
         R"({"action":"deep-link","url":"LUMENWEAVER://sharing?action=open%2Dhome"})", "HTTP/1.1 200 OK", R"({"ok":true})"},
        {kJson, R"({"action":"open-zuzod","path":"/home/u/a.ZUZOD"})", "HTTP/1.1 200 OK", R"({"ok":true})"},
    };
    for (const auto& c : cases) {
        const RawReply r = call("POST", "/api/shell/activate", c.body, c.headers);
        EXPECT_EQ(r.status_line, c.status_line) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    using K = ShellActivation::Kind;
    // Values are queued as they were sent, with capitals and percent escapes kept, so the reader
    // must do its own decoding. The url sent along with open-home is dropped.
    const std::pair<K, std::string> queued[] = {
        {K::OpenHome, ""}, {K::DeepLink, "LUMENWEAVER://sharing?action=open%2Dhome"}, {K::OpenZuzod, "/home/u/a.ZUZOD"}};
    for (const auto& [kind, value] : queued) {
        ActivationMessage m;
        ASSERT_EQ(next_activation(m), ActivationReceiver::State::Message);
        EXPECT_EQ(m.activation.kind, kind);
        EXPECT_EQ(m.activation.value, value);
        // Activations posted by a caller are in the foreground, unlike the one an adoption queues.
        EXPECT_FALSE(m.background);
    }
    ActivationMessage none;
    // The queue is empty after three messages, so the eight refused requests added nothing to it.
    EXPECT_EQ(next_activation(none), ActivationReceiver::State::Empty);
}

// When nobody reads, the queue drops its oldest entries and keeps the newest, so memory stays
// bounded and the latest request is not lost.
TEST_F(SessionRoutes, WaitingActivationsAreBoundedAndTheLatestKept) {
    // Links near the 8 KiB limit, more than the channel holds, with nothing reading it.
    const std::size_t sent = kActivationQueueLimit + 20;
    // The padding shrinks as the number grows, so each link is exactly kActivationTextLimit
    // characters long, while n keeps them distinct.
    auto link = [](std::size_t i) {
        const std::string head = "lumenweaver://sharing?n=" + std::to_string(i) + "&pad=";
        return head + std::string(kActivationTextLimit - head.size(), 'p');
    };
    for (std::size_t i = 0; i < sent; ++i) {
        const RawReply r = call("POST", "/api/shell/activate", R"({"action":"deep-link","url":")" + link(i) + R"("})", kJson);
        // A full queue is not reported: the sender gets the same reply even when its link pushes
        // an older one out.
        ASSERT_EQ(r.body, R"({"ok":true})") << i;
    }
    // The first 20 links were pushed out, so the oldest one left is n = sent -
    // kActivationQueueLimit = 20, and the rest follow in order.
    for (std::size_t i = sent - kActivationQueueLimit; i < sent; ++i) {
        ActivationMessage m;
        ASSERT_EQ(next_activation(m), ActivationReceiver::State::Message) << i;
        // The 8 KiB texts would drown a failure: the start says which one it is.
        EXPECT_TRUE(m.activation.value == link(i)) << "wanted n=" << i << ", got " << m.activation.value.substr(0, 30);
    }
    ActivationMessage none;
    EXPECT_EQ(next_activation(none), ActivationReceiver::State::Empty);
}

}  // namespace
}  // namespace lwcore::test
