/*
 * Checks how an Error becomes an HTTP reply through the two writers, error_reply and
 * capability_error_reply. The plain one puts the message in "error" as text, the capability one
 * puts an object with code and message there. Each test builds an Error with headers and members
 * attached, passes it to a writer and compares status, headers and body exactly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "service_core/replies.hpp"

namespace {

using fdn::Error;
using fdn::json::Value;
using Writer = std::function<fdn::http::Response(const Error&)>;

// Joins all headers into one text in the order the reply holds them, so a single comparison also
// catches a header that is extra, missing or out of place.
std::string headers_of(const fdn::http::Response& r) {
    std::string out;
    for (const auto& [name, value] : r.headers.items()) out += name + ": " + value + "\n";
    return out;
}

// What an Error carries beyond status and text reaches the reply through either writer: headers
// on the reply, members beside the writer's own, which an attached member cannot replace.
TEST(FailureReplies, HeadersAndMembersOfTheErrorReachTheReply) {
    const Writer plain = [](const Error& e) { return rediru::error_reply(e); };
    const Writer capability = [](const Error& e) { return rediru::capability_error_reply(e); };
    struct Case {
        const char* what;
        Writer writer;
        Error error;
        int status;
        std::string headers;
        std::string body;
    };
    // An Error made without a status, such as "gone", is answered with 500. Body members come out
    // in name order, not in the order they were attached, so "detail" stands before "error".
    // Header names match without regard to case: setting "retry-after" to 2 after "Retry-After" to
    // 1 leaves one header, with the first spelling and the second value.
    const Case cases[] = {
        {"plain, nothing attached", plain, Error("busy", 503), 503, "content-type: application/json\n",
         R"({"error":"busy","ok":false})"},
        {"plain with Retry-After and runId", plain,
         Error("spawn node runner: no node", 500).with_header("Retry-After", "5").with_member("runId", "r-1"), 500,
         "content-type: application/json\nRetry-After: 5\n", R"({"error":"spawn node runner: no node","ok":false,"runId":"r-1"})"},
        {"plain: own members stay the writer's", plain,
         Error("gone").with_member("ok", true).with_member("error", "other").with_member("detail", Value(7)), 500,
         "content-type: application/json\n", R"({"detail":7,"error":"gone","ok":false})"},
        {"capability with header and receipt", capability,
         Error("rejected", 409, "CMD_REJECTED")
             .with_header("x-lw-capability-outcome", "indeterminate")
             .with_member("receipt", Value::object().set("status", "failed")),
         409, "content-type: application/json\nx-lw-capability-outcome: indeterminate\n",
         R"({"error":{"code":"CMD_REJECTED","message":"rejected"},"ok":false,"receipt":{"status":"failed"}})"},
        {"a header set again replaces the first", capability,
         Error("late", 502, "X").with_header("Retry-After", "1").with_header("retry-after", "2"), 502,
         "content-type: application/json\nRetry-After: 2\n", R"({"error":{"code":"X","message":"late"},"ok":false})"},
    };
    for (const auto& c : cases) {
        const auto reply = c.writer(c.error);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(headers_of(reply), c.headers) << c.what;
        EXPECT_EQ(reply.body, c.body) << c.what;
    }
}

// Context put in front on the way up keeps what the reply needs.
TEST(FailureReplies, ContextOnTheWayUpKeepsHeadersAndMembers) {
    // Error::context may change only the message, to "cannot start run: stalled". Status 503 and
    // code BUSY must survive along with the header and the member, since the writer takes them
    // from the outer error.
    Error cause = Error("stalled", 503, "BUSY").with_header("Retry-After", "30").with_member("runId", "r-2");
    const auto reply = rediru::capability_error_reply(Error::context("cannot start run", cause));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.headers.get("retry-after").value_or(""), "30");
    EXPECT_EQ(reply.body, R"({"error":{"code":"BUSY","message":"cannot start run: stalled"},"ok":false,"runId":"r-2"})");
}

}  // namespace
