// The challenge and revoke bodies through the real body extraction, on test-only routes of a loopback
// server: what reaches the handler, and every refusal with its status and plain text.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "foundation/http_server.hpp"
#include "rovoze_capability/state/request_bodies.hpp"
#include "support/service_process.hpp"

namespace rediru::capability {
namespace {

using fdn::http::Request;
using fdn::http::Response;
using fdn::http::Task;
using rediru::testing::HeaderList;

// Echoes the record the body was read as; a refused body is answered as the routes answer it.
template <class T>
fdn::http::Handler echo(Task<fdn::Result<T>> (*read)(Request&)) {
    // The reader is captured as a plain function pointer, from whose signature T is deduced. In a
    // coroutine lambda the captures live in the closure, not in the coroutine frame, so the
    // handler must outlive the tasks it starts; the request is held by reference under the same
    // rule.
    return [read](Request& req) -> Task<Response> {
        auto body = co_await read(req);
        if (!body) co_return fdn::http::body_rejection(body.error());
        // Encodes the record that was read, not the raw body, so the reply shows what the reader
        // understood.
        co_return Response::json(200, fdn::json::encode(*body));
    };
}

// One runtime and one server serve all the tests of the suite, hence the static members. The
// handlers keep nothing between requests, so the cases don't depend on their order.
class CapabilityBodies : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        runtime_ = new fdn::http::Runtime(2);
        fdn::http::Router capability;
        capability.post("/capability/challenges", echo(&read_challenge_request_body));
        capability.post("/capability-grants/:grant_id/revoke", echo(&read_revoke_request_body));
        fdn::http::Router router;
        // The prefix is added by nesting, so the routes answer under /api/rovoze, as the path
        // constants below expect.
        router.nest("/api/rovoze", std::move(capability));
        auto server = fdn::http::Server::bind(*runtime_, std::make_shared<const fdn::http::Router>(std::move(router)),
                                              fdn::http::ServerOptions{});
        ASSERT_TRUE(server) << server.error().text;
        // Ownership moves from the result to the raw static pointer, and TearDownTestSuite has to
        // delete it.
        server_ = server->release();
        server_->start();
    }
    static void TearDownTestSuite() {
        // Order matters: stop the server, delete it, and delete the runtime last, because the
        // server was bound to that runtime.
        server_->shutdown(std::chrono::seconds(5));
        delete server_;
        delete runtime_;
    }

    static rediru::testing::HttpReply post(const char* path, const char* content_type, const std::string& body) {
        HeaderList headers;
        // A null content type adds no header at all, which is a different case from sending a
        // wrong one.
        if (content_type) headers.emplace_back("Content-Type", content_type);
        return rediru::testing::http_request(server_->port(), "POST", path, headers, body);
    }

    static fdn::http::Runtime* runtime_;
    static fdn::http::Server* server_;
};
fdn::http::Runtime* CapabilityBodies::runtime_ = nullptr;
fdn::http::Server* CapabilityBodies::server_ = nullptr;

constexpr const char* kRevoke = "/api/rovoze/capability-grants/g1/revoke";
constexpr const char* kChallenge = "/api/rovoze/capability/challenges";
constexpr const char* kJson = "application/json";
// The two prefixes mark two kinds of refusal: text that is not well-formed JSON gets 400 with this
// one, and JSON that doesn't fit the record gets 422 with the next.
const std::string kParse = "Failed to parse the request body as JSON: ";
const std::string kData = "Failed to deserialize the JSON body into the target type: ";
const std::string kChallengeNames = "expected one of `schema`, `audience`, `action`, `requestDigest`, `resourceDigest`";
const std::string kChallengeBody =
    R"({"schema":"s","audience":"re-diru","action":"rediru.zuzod_run","requestDigest":"r","resourceDigest":"d"})";
// Same values as the body above, but in name order: the encoder sorts the members, whatever order
// they arrived in.
const std::string kChallengeEcho =
    R"({"action":"rediru.zuzod_run","audience":"re-diru","requestDigest":"r","resourceDigest":"d","schema":"s"})";

TEST_F(CapabilityBodies, ReadBodiesReachTheHandler) {
    struct Case {
        const char* path;
        const char* content_type;
        std::string body;
        std::string echoed;
    };
    // Accepted input is wider than a plain object: a +json media type, a charset parameter, and an
    // array that fills the members by position. Reading stops after the first complete value, so
    // text behind the closing brace is ignored. An empty reason is still a reason.
    const Case cases[] = {
        {kRevoke, kJson, R"({"reason":"key leaked"})", R"({"reason":"key leaked"})"},
        {kRevoke, "application/json; charset=utf-8", R"({"reason":"x"})", R"({"reason":"x"})"},
        {kRevoke, "application/rovoze+json", R"({"reason":"x"})", R"({"reason":"x"})"},
        {kRevoke, kJson, R"({"reason":""})", R"({"reason":""})"},
        {kRevoke, kJson, R"(["from an array"])", R"({"reason":"from an array"})"},
        {kRevoke, kJson, R"( {"reason":"x"} and whatever follows, {[)", R"({"reason":"x"})"},
        {kChallenge, kJson, kChallengeBody, kChallengeEcho},
        {kChallenge, kJson, R"(["s","re-diru","rediru.zuzod_run","r","d"])", kChallengeEcho},
    };
    for (const auto& c : cases) {
        // Adding the content type to a string needs a non-null pointer, which holds for all the
        // cases in this table.
        SCOPED_TRACE(std::string(c.path) + " " + c.content_type + " " + c.body);
        auto r = post(c.path, c.content_type, c.body);
        EXPECT_EQ(r.status, 200) << r.body << r.error;
        EXPECT_EQ(r.body, c.echoed);
    }
}

TEST_F(CapabilityBodies, RefusalsCarryTheirStatusAndText) {
    struct Case {
        const char* path;
        const char* content_type;
        std::string body;
        int status;
        std::string text;
    };
    // The 413 body is 11 characters before the filler and 2 after it, 13 in all, so the total is
    // 2,097,153 bytes, one over 2 MiB. Columns count from 1 and mostly point at the last character
    // read: in the duplicate case the second name closes at column 22. With action and
    // resourceDigest both absent, action is named, being first in the record. An extra array
    // element is a 400, a missing one a 422.
    const Case cases[] = {
        {kRevoke, nullptr, R"({"reason":"x"})", 415, std::string(fdn::http::kJsonContentTypeRejection)},
        {kRevoke, "text/plain", R"({"reason":"x"})", 415, std::string(fdn::http::kJsonContentTypeRejection)},
        {kChallenge, "text/json", kChallengeBody, 415, std::string(fdn::http::kJsonContentTypeRejection)},
        {kRevoke, kJson, R"({"reason":")" + std::string(2'097'153 - 13, 'x') + R"("})", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {kRevoke, kJson, "", 400, kParse + "EOF while parsing a value at line 1 column 0"},
        {kRevoke, kJson, " \n", 400, kParse + "EOF while parsing a value at line 2 column 0"},
        {kRevoke, kJson, R"(["a","b"])", 400, kParse + "trailing characters at line 1 column 6"},
        {kRevoke, kJson, R"({"reason":"x",})", 400, kParse + "trailing comma at line 1 column 15"},
        {kChallenge, kJson, R"(["s","a","x","r","d","e"])", 400, kParse + "trailing characters at line 1 column 22"},
        {kRevoke, kJson, "{}", 422, kData + "missing field `reason` at line 1 column 2"},
        {kRevoke, kJson, R"({"reason":"a","reason":"b"})", 422, kData + "duplicate field `reason` at line 1 column 22"},
        {kRevoke, kJson, R"({"reason":"a","grant":"g2"})", 422,
         kData + "grant: unknown field `grant`, expected `reason` at line 1 column 21"},
        {kRevoke, kJson, R"({"reason":null})", 422,
         kData + "reason: invalid type: null, expected a string at line 1 column 14"},
        {kRevoke, kJson, R"({"reason":5})", 422,
         kData + "reason: invalid type: integer `5`, expected a string at line 1 column 11"},
        {kRevoke, kJson, R"([null])", 422, kData + "[0]: invalid type: null, expected a string at line 1 column 5"},
        {kRevoke, kJson, "[]", 422, kData + "invalid length 0, expected struct RevokeRequest with 1 element at line 1 column 2"},
        {kRevoke, kJson, R"("x")", 422, kData + "invalid type: string \"x\", expected struct RevokeRequest at line 1 column 3"},
        {kChallenge, kJson, R"({"schema":"s","audience":"a","requestDigest":"r"})", 422,
         kData + "missing field `action` at line 1 column 49"},
        {kChallenge, kJson, kChallengeBody.substr(0, kChallengeBody.size() - 1) + R"(,"fencingEpoch":3})", 422,
         kData + "fencingEpoch: unknown field `fencingEpoch`, " + kChallengeNames + " at line 1 column 118"},
        {kChallenge, kJson, "[]", 422,
         kData + "invalid length 0, expected struct ChallengeRequest with 5 elements at line 1 column 2"},
    };
    for (const auto& c : cases) {
        // The null content type of the first case must be replaced before it is joined to a
        // string. The body is cut to 60 characters, or the oversized case would put 2 MiB into a
        // failure message.
        SCOPED_TRACE(std::string(c.path) + " " + (c.content_type ? c.content_type : "<no type>") + " " +
                     c.body.substr(0, 60));
        auto r = post(c.path, c.content_type, c.body);
        EXPECT_EQ(r.status, c.status) << r.body << r.error;
        // The whole text is compared, position included, so a change of wording or of column
        // counting in the JSON reader shows up here.
        EXPECT_EQ(r.body, c.text);
        // Refusals are plain text even though the routes answer JSON on success.
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
}

}  // namespace
}  // namespace rediru::capability
