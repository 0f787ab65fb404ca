// A sign-in adopted by the running shell's session broker, the shell stopped at every failure point
// the adoption passes, one run per passing: the stored session is the old one or the new one whole,
// the ticket was redeemed once, the restarted shell reads it, and the next sign-in succeeds and
// leaves nothing else behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <set>

#include "crash_step/crash_step_support.hpp"
#include "foundation/crash_point.hpp"
#include "session_broker/broker_test_support.hpp"
#include "session_broker/session_store.hpp"

namespace lwcore::test {
namespace {

// Replays one adoption against a single sandbox, each time stopping the shell at a different
// place. For both starting states the data directory is saved first, then a traced adoption of b
// tells which failure points lie on the way. Each of them is then armed in a fresh shell that
// starts from the saved copy, and the store is read from disk once that shell is gone.
// SessionAdoption keeps the fake identity authority and the sandbox alive across all these shells,
// so its request log keeps growing while the data directory is put back.
const std::string kRunning = "running; Ctrl-C to stop\n";

// The letter ends up in the session token, so a stored token tells which adoption wrote it: a and
// b stand for the sessions before and after, c for the sign-in that follows.
std::string redeem_reply(char token) {
    return R"({"session":{"token":")" + fake_session_token(token) +
           R"(","expiresAt":"2030-01-01T00:00:00Z","audience":"core"},"account":{"id":"acct-1","email":"ada@example.test",)"
           R"("displayName":"Ada"},"tenantId":"tenant-a"})";
}

RawReply broker_call(const std::string& method, const std::string& target, const std::string& body = {}) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kSessionBrokerPort) +
                          "\r\nContent-Type: application/json\r\n";
    // Only a POST announces a length, and the blank line that ends the headers is added after it.
    // If the connection closes without a reply, the status line comes back empty, which the
    // stopped runs rely on.
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return split_reply(test::exchange(kSessionBrokerPort, request + "\r\n" + body));
}

class SessionAdoption {
    FakeIdentity identity_;

public:
    SessionAdoption() { identity_.answer("/api/auth/redeem-token", {200, redeem_reply('x')}); }

    ShellSandbox box;
    // Built from identity_.origin(), so identity_ has to stay declared above it: members are
    // initialized in declaration order.
    std::map<std::string, std::string> env{{"LW_IDENTITY_ORIGIN", identity_.origin() + "/"}};

    // Adopts a sign-in whose session token is `token`; the broker's reply.
    RawReply adopt(char token) {
        // The answer has to be in place before the call, because the broker redeems the ticket
        // while it handles the request. adopt('b') sends a ticket of 64 b's and gets back the
        // session token made from b.
        identity_.answer("/api/auth/redeem-token", {200, redeem_reply(token)});
        const std::string url = "lumenweaver://auth/?ticket=" + std::string(64, token) + "&origin=" + identity_.origin();
        return broker_call("POST", "/api/session/adopt", R"({"url":")" + url + R"("})");
    }
    // Counts over the whole life of the fixture, all its shells included, so callers compare with
    // an earlier count and not with a fixed number.
    std::size_t redemptions() const {
        std::size_t n = 0;
        for (const auto& r : identity_.requests()) n += r.target == "/api/auth/redeem-token";
        return n;
    }
    // The stored session's token, "none", or the failure to read it.
    std::string stored() const {
        // Opens the store afresh from the data directory, so it works with no shell running. The
        // outer result is a failed read, the inner optional an absent session; keeping them apart
        // stops a damaged file from passing as signed out.
        auto session = read_stored_session(*open_session_store(box.data_dir()));
        if (!session) return "unreadable: " + session.error().text;
        return *session ? (*session)->token : "none";
    }
};

TEST(CrashStep, SessionAdoptionStoppedAtEachStep) {
    if (!fdn::crash_points_built()) GTEST_SKIP() << "built without failure points";
    struct Case {
        const char* what;
        char before;  // the session stored before, 0 for none
    };
    for (const Case c : {Case{"first sign-in", 0}, Case{"another sign-in", 'a'}}) {
        SCOPED_TRACE(c.what);
        SessionAdoption s;
        const fs::path data = s.box.data_dir();
        {
            BackgroundShell shell(s.box, {"start-pack"}, s.env, s.box.root() / "before");
            ASSERT_TRUE(shell.wait_for_output(kRunning)) << shell.err();
            if (c.before) {
                ASSERT_EQ(s.adopt(c.before).status_line, "HTTP/1.1 200 OK");
            }
            // 130 is 128 plus SIGINT. The shell has to be gone before the directory is copied, or
            // the copy could catch it half written.
            ASSERT_EQ(shell.interrupt(), 130);
        }
        const fs::path saved = s.box.root() / "saved-data";
        copy_tree(data, saved);
        const std::string old_token = c.before ? fake_session_token(c.before) : "none";

        // The reference: one adoption traced, the shell started again, another sign-in.
        const fs::path trace = s.box.root() / "trace";
        std::size_t from = 0, to = 0;
        {
            auto traced = s.env;
            traced["LW_CRASH_TRACE"] = trace.string();
            BackgroundShell shell(s.box, {"start-pack"}, traced, s.box.root() / "traced");
            ASSERT_TRUE(shell.wait_for_output(kRunning)) << shell.err();
            // Startup passes failure points too. Counting the trace lines just before and just
            // after the adoption leaves out those of startup and of shutdown.
            from = trace_lines(trace).size();
            const RawReply adopted = s.adopt('b');
            ASSERT_EQ(adopted.status_line, "HTTP/1.1 200 OK") << adopted.body;
            to = trace_lines(trace).size();
            ASSERT_EQ(shell.interrupt(), 130);
        }
        // Restarts the shell without any failure point, checks that it reports the session found
        // on disk, then adopts c. The reference and the stopped runs all end with c stored, which
        // makes their directory listings comparable.
        auto sign_in_again = [&](const std::string& expected, const std::string& name) {
            BackgroundShell shell(s.box, {"start-pack"}, s.env, s.box.root() / name);
            ASSERT_TRUE(shell.wait_for_output(kRunning)) << shell.err();
            const RawReply status = broker_call("GET", "/api/session/status");
            EXPECT_EQ(status.status_line, "HTTP/1.1 200 OK") << status.body;
            const bool signed_in = expected != "none";
            EXPECT_NE(status.body.find(signed_in ? R"("signedIn":true)" : R"("signedIn":false)"), std::string::npos)
                << status.body;
            EXPECT_EQ(s.adopt('c').status_line, "HTTP/1.1 200 OK");
            EXPECT_EQ(shell.interrupt(), 130);
            EXPECT_EQ(s.stored(), fake_session_token('c'));
        };
        sign_in_again(fake_session_token('b'), "reference");
        const auto names = listing(data, false);
        const auto passings = passings_in(trace_lines(trace), from, to);
        // With no passings the loop below would check nothing and the test would still succeed.
        ASSERT_FALSE(passings.empty());

        // Carries over whether the previous stop already left the new session. Going through the
        // passings in order, old, old, new, new is fine, but old, new, old fails: a later stop
        // must not lose what an earlier one had stored.
        bool new_before = false;
        std::set<std::string> seen;
        for (const Passing& at : passings) {
            SCOPED_TRACE("stopped at " + at.spec());
            // The round before ended with c stored, so the starting state has to be put back
            // before every stop.
            copy_tree(saved, data);
            const std::size_t redeemed = s.redemptions();
            {
                auto stopping = s.env;
                stopping["LW_CRASH_AT"] = at.spec();
                BackgroundShell shell(s.box, {"start-pack"}, stopping, s.box.root() / ("stopped-" + at.spec()));
                ASSERT_TRUE(shell.wait_for_output(kRunning)) << shell.err();
                // Nothing is acknowledged: the shell is gone before it answers.
                EXPECT_EQ(s.adopt('b').status_line, "");
                // The shell must have died from the kill, not ended by itself, and waiting for it
                // here also means nothing writes to the store while it is read below.
                ASSERT_EQ(shell.wait(), 128 + SIGKILL);
            }
            EXPECT_EQ(s.redemptions(), redeemed + 1);
            const std::string token = s.stored();
            ASSERT_TRUE(token == old_token || token == fake_session_token('b')) << token;
            EXPECT_FALSE(new_before && token == old_token) << "the old session came back after the new one was stored";
            new_before = token != old_token;
            seen.insert(token);

            sign_in_again(token, "again-" + at.spec());
            // One redemption for the stopped b and one for c. A restarted shell that redeemed b's
            // ticket again would make it three.
            EXPECT_EQ(s.redemptions(), redeemed + 2);
            EXPECT_EQ(listing_change(names, listing(data, false)), std::vector<std::string>{});
        }
        // Both outcomes must turn up, which shows that the stops fell on either side of the moment
        // the new session is stored.
        EXPECT_EQ(seen, (std::set<std::string>{old_token, fake_session_token('b')}));
    }
}

}  // namespace
}  // namespace lwcore::test
