// One request to the local gateway, as a fake gateway receives it and as its answer comes back: the
// method rule, the headers in order, the body, and the texts of every failure.
#include <gtest/gtest.h>

#include "foundation/json.hpp"
#include "sharing/sharing_works.hpp"
#include "support/fake_gateway.hpp"
#include "support/shell_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

namespace json = fdn::json;

// The fake gateway records what reaches it and replies with the answer set for a path, while the
// worker home's config.json supplies the token for the request. A test can thus check both ends of
// one call: what was sent, and the value or error text that came back.
class GatewayRequest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts from a home with a token; the failure test overwrites this file to take
        // the token away and put it back.
        test::write_file(dir_ / "home/wh/config.json", R"({"session":"tok-live","deviceId":"dev_a"})");
    }
    platform::Environment env(std::uint16_t port) const {
        return platform::Environment::of({{"HOME", (dir_ / "home").string()},
                                          {"ROVOZE_WORKER_HOME", (dir_ / "home/wh").string()},
                                          {"ROVOZE_GATEWAY_PORT", std::to_string(port)}});
    }
    // Puts value and error into one string, so a table row can hold either in the same column.
    static std::string outcome(const fdn::Result<json::Value>& r) {
        return r ? json::to_compact(*r) : "error: " + r.error().text;
    }

    fdn::test::TempDir dir_{"lw-gateway-request"};
    test::FakeGateway gateway_{"tok-live"};
};

TEST_F(GatewayRequest, MethodsHeadersBodiesAndAnswers) {
    // A second gateway serves as the target of the redirect row. It has a valid answer ready, so
    // following the redirect would change the outcome as well as leave a request here.
    test::FakeGateway elsewhere{"tok-live"};
    elsewhere.answer("/took", {200, "{}"});
    const std::vector<std::string> get_headers{"Host", "Accept", "x-device-token"};
    const std::vector<std::string> body_headers{"Host", "Accept", "x-device-token", "content-type", "Content-Length"};
    struct Case {
        std::string method;
        // No value means that the caller passes no body, while the text "null" is a JSON null
        // passed as a body. The rows show the difference: with POST the first is sent as {} and
        // the second as null.
        std::optional<std::string> body;
        test::PeerAnswer answer;
        std::string expect, sent_method;
        std::vector<std::string> headers;
        std::string sent_body;
    };
    // The method is matched without regard to case: "Put" goes out as PUT and "get" as GET. DELETE
    // goes out as POST. A GET drops the body it was given along with both content headers. Any
    // JSON value in a 2xx answer is accepted, even 7, but an empty 204 answer is an error because
    // there is nothing to parse. Bytes that are not UTF-8 vanish from the text of the HTTP 500
    // error.
    const Case cases[] = {
        {"Put", R"({"z":1,"a":[true]})", {200, R"({"ok":true,"z":1,"a":2})"}, R"({"ok":true,"z":1,"a":2})", "PUT",
         body_headers, R"({"z":1,"a":[true]})"},
        {"DELETE", std::nullopt, {200, "[1]"}, "[1]", "POST", body_headers, "{}"},
        {"post", "null", {201, "\"done\""}, "\"done\"", "POST", body_headers, "null"},
        {"get", R"({"ignored":1})", {200, "7"}, "7", "GET", get_headers, ""},
        {"GET", std::nullopt, {204, "", ""}, "error: gateway unreadable: EOF while parsing a value at line 1 column 0",
         "GET", get_headers, ""},
        {"GET", std::nullopt, {200, "<html>", "text/html"},
         "error: gateway unreadable: expected value at line 1 column 1", "GET", get_headers, ""},
        {"PUT", "{}", {404, R"({"error":"no route"})"}, R"(error: gateway HTTP 404: {"error":"no route"})", "PUT",
         body_headers, "{}"},
        // A peer that echoes the token does not get it into the error text.
        {"POST", "{}", {403, "token tok-live is not allowed", "text/plain"},
         "error: gateway HTTP 403: token [REDACTED] is not allowed", "POST", body_headers, "{}"},
        {"POST", "{}", {500, "\xff\xfe", "text/plain"}, "error: gateway HTTP 500: ", "POST", body_headers, "{}"},
        // A redirect is not followed: its empty body is the answer.
        {"GET", std::nullopt, {302, "", "", {{"Location", elsewhere.origin() + "/took"}}},
         "error: gateway unreadable: EOF while parsing a value at line 1 column 0", "GET", get_headers, ""},
    };
    for (const auto& c : cases) {
        // Clears earlier rows' requests, so the count of one below belongs to this row.
        gateway_.clear_requests();
        gateway_.answer("/api/local/x", c.answer);
        std::optional<json::Value> body;
        // Keeps the members in the order of the text; the first row expects "z" before "a" in the
        // body the gateway receives.
        if (c.body) body = *json::parse_value_in_text_order(*c.body);
        const std::string label = c.method + " " + c.expect;
        EXPECT_EQ(outcome(gateway_request(env(gateway_.port()), c.method, "/api/local/x", body)), c.expect) << label;
        const auto seen = gateway_.requests();
        // Stops the test here if nothing arrived, since the lines below read seen[0].
        ASSERT_EQ(seen.size(), 1u) << label;
        EXPECT_EQ(seen[0].method, c.sent_method) << label;
        // Compares the whole list of names in order, so an additional header fails the row too.
        // This also covers the absence of content-type on a GET.
        EXPECT_EQ(seen[0].header_names(), c.headers) << label;
        EXPECT_EQ(seen[0].header("x-device-token"), "tok-live") << label;
        if (c.sent_method != "GET") {
            EXPECT_EQ(seen[0].header("content-type"), "application/json") << label;
        }
        EXPECT_EQ(seen[0].body, c.sent_body) << label;
    }
    // Checked after all rows: the redirect row sent nothing to the address in its Location header.
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(GatewayRequest, FailuresBeforeAndWithoutAnAnswer) {
    // No worker home anywhere: nothing is sent.
    const auto nowhere = platform::Environment::of(
        {{"HOME", (dir_ / "empty").string()}, {"ROVOZE_GATEWAY_PORT", std::to_string(gateway_.port())}});
    // The environment names the port of a running gateway, so the missing worker config is what
    // stops the request.
    EXPECT_EQ(outcome(gateway_request(nowhere, "PUT", "/api/local/x", json::Value::object())),
              "error: Rovoze is not set up on this machine yet (no worker config with a session).");
    EXPECT_TRUE(gateway_.requests().empty());
    // The configured home has no token: nothing is sent either.
    test::write_file(dir_ / "home/wh/config.json", R"({"session":""})");
    // An empty session counts as no token and has its own text, distinct from the one for a home
    // without a config.
    EXPECT_EQ(outcome(gateway_request(env(gateway_.port()), "GET", "/api/local/x", std::nullopt)),
              "error: worker config has no device token yet; sign in first.");
    EXPECT_TRUE(gateway_.requests().empty());
    // Puts the token back, so the next call gets as far as connecting and has a token that its
    // error text could leak.
    test::write_file(dir_ / "home/wh/config.json", R"({"session":"tok-live"})");
    // Nothing listens.
    test::ClosedPort closed;
    const std::string refused = outcome(gateway_request(env(closed.port()), "GET", "/api/local/x", std::nullopt));
    // What follows the prefix comes from the failed connection and is left open; the next check
    // only requires that the token is not in it.
    EXPECT_TRUE(refused.starts_with("error: gateway unreachable: ")) << refused;
    EXPECT_EQ(refused.find("tok-live"), std::string::npos) << refused;
}

}  // namespace
}  // namespace lwcore
