// What a facade request carries when it is built by the facade header operations and sent by the
// HTTP client to a recording stand-in of the facade.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/http_client.hpp"
#include "foundation/json.hpp"
#include "foundation/text.hpp"
#include "agent_runtime/runtime_codecs/facade_headers.hpp"
#include "support/fake_tessery_facade.hpp"

namespace rediru::capability {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers these operations set, in the order the facade received them.
Headers facade_headers_of(const Headers& received) {
    // Names are matched without regard to letter case but copied as received, so the comparison
    // with the expected list is exact in spelling, order and repeats. Headers the client adds for
    // itself are left out.
    Headers out;
    for (const auto& [name, value] : received)
        if (fdn::iequals(name, "authorization") || fdn::iequals(name, "x-lw-caller") ||
            fdn::iequals(name, "content-type"))
            out.emplace_back(name, value);
    return out;
}

// One facade serves all rows, and each row builds its request in the same steps: bearer, caller,
// then body. The order matters, because the expected lists give the headers in the order in which
// they were set, with a preset one in front.
TEST(FacadeHeaders, BearerCallerThenJsonBody) {
    rediru::testing::FakeTesseryFacade facade;
    struct Case {
        const char* what;
        const char* method;
        std::string token;
        std::optional<std::string> body;  // JSON text handed to send_json_body
        Headers preset;                   // headers the request had before
        Headers sent;                     // empty: nothing may be sent
        std::string sent_body;
    };
    // The first body goes in as b, a, c and arrives as a, b, c: it is parsed and written again
    // with sorted names, while 2.0 stays a floating point number. A Content-Type that is already
    // there is kept and not doubled. The two rows with no expected headers hold a line feed and a
    // DEL in the token, which must stop the request before it leaves.
    const Case cases[] = {
        {"with a body", "POST", "tok-1", R"({"b":1,"a":[true,null,{"z":"é","y":2.0}],"c":"x\ny"})", {},
         {{"Authorization", "Bearer tok-1"}, {"x-lw-caller", "re-diru"}, {"Content-Type", "application/json"}},
         R"({"a":[true,null,{"y":2.0,"z":"é"}],"b":1,"c":"x\ny"})"},
        {"without a body", "GET", "tok-2", std::nullopt, {},
         {{"Authorization", "Bearer tok-2"}, {"x-lw-caller", "re-diru"}}, ""},
        {"a POST without a body", "POST", "tok-3", std::nullopt, {},
         {{"Authorization", "Bearer tok-3"}, {"x-lw-caller", "re-diru"}}, ""},
        {"a content type already there", "POST", "tok-4", R"([1])", {{"Content-Type", "application/merge-patch+json"}},
         {{"Content-Type", "application/merge-patch+json"}, {"Authorization", "Bearer tok-4"},
          {"x-lw-caller", "re-diru"}},
         "[1]"},
        {"a tab and non-ASCII bytes in the token", "GET", "a\tb\xC3\xA9", std::nullopt, {},
         {{"Authorization", "Bearer a\tb\xC3\xA9"}, {"x-lw-caller", "re-diru"}}, ""},
        {"a line feed in the token", "POST", "tok\nInjected: 1", R"({})", {}, {}, ""},
        {"DEL in the token", "GET", "tok\x7F", std::nullopt, {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fdn::HttpRequest request;
        request.method = c.method;
        request.url = facade.origin() + "/api/rovoze/runtime/apps";
        request.headers = c.preset;
        // Left in place this would reach the facade, so the body checks show that `send_json_body`
        // replaces an earlier body and does not append to it.
        request.body = "earlier body";
        set_request_header(request, "Authorization", "Bearer " + c.token);
        set_caller_header(request);
        if (c.body) send_json_body(request, fdn::json::parse(*c.body).value());
        else request.body.clear();

        // The facade keeps the requests of earlier rows, so a row can only judge by how far the
        // count moves: by one when sent, by zero when refused.
        const std::size_t before = facade.seen().size();
        auto reply = fdn::http_request(request);
        if (c.sent.empty()) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().kind, fdn::HttpError::Kind::invalid_request);
            EXPECT_EQ(facade.seen().size(), before);
            continue;
        }
        ASSERT_TRUE(reply) << reply.error().text;
        // Has to be an ASSERT, since `back()` on an empty list is undefined.
        ASSERT_EQ(facade.seen().size(), before + 1);
        const auto seen = facade.seen().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(facade_headers_of(seen.headers), c.sent);
        EXPECT_EQ(seen.body, c.sent_body);
    }
}

// Both additions fall under one name despite their letter case. Inserting returns the first
// earlier value, "completed", and leaves "indeterminate" as the only one; for a name not yet
// present it returns nothing.
TEST(FacadeHeaders, StaticReplyHeaderKeepsOneValue) {
    fdn::http::Headers headers;
    headers.add("x-lw-capability-outcome", "completed");
    headers.add("X-LW-Capability-Outcome", "failed");
    EXPECT_EQ(insert_static_header(headers, "x-lw-capability-outcome", "indeterminate"), "completed");
    EXPECT_EQ(headers.get_all("x-lw-capability-outcome"), std::vector<std::string_view>{"indeterminate"});
    EXPECT_FALSE(insert_static_header(headers, "x-lw-capability-receipt-id", "lcr_1"));
}

}  // namespace
}  // namespace rediru::capability
