#include <gtest/gtest.h>

#include "foundation/http_json_body.hpp"

using namespace fdn::http;
namespace json = fdn::json;

namespace {

struct Lease {
    std::string mode;
    std::optional<std::uint64_t> ttl_ms;
};
constexpr auto kLease = json::record<Lease>("Lease", json::Strict, json::member<&Lease::mode>("mode"),
                                            json::member<&Lease::ttl_ms>("ttlMs"));

}  // namespace

TEST(JsonBody, RecordOrPlainTextRejection) {
    Router r;
    r.post("/lease", [](Request& req) -> Task<Response> {
        auto lease = co_await extract_json_body(req, kLease);
        if (!lease) co_return body_rejection(lease.error());
        co_return Response::text(200, lease->mode + "/" + std::to_string(lease->ttl_ms.value_or(0)));
    });
    struct Case {
        const char* content_type;
        std::string body;
        int status;
        std::string reply_start;
    } cases[] = {
        {"application/json", R"({"mode":"shared","ttlMs":5})", 200, "shared/5"},
        {"application/json", R"({"mode":"shared"} trailing bytes)", 200, "shared/0"},
        {"text/plain", R"({"mode":"shared"})", 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", std::string(kDefaultBodyLimit + 1, ' '), 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"application/json", "", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        {"application/json", R"({"mode":)", 400, "Failed to parse the request body as JSON: mode: EOF while parsing a value"},
        {"application/json", R"({})", 422, "Failed to deserialize the JSON body into the target type: missing field `mode`"},
        {"application/json", R"({"mode":5})", 422,
         "Failed to deserialize the JSON body into the target type: mode: invalid type: integer `5`, expected a string"},
        {"application/json", R"("text")", 422, "Failed to deserialize the JSON body into the target type: invalid type: "},
    };
    for (auto& c : cases) {
        Headers h;
        h.add("Content-Type", c.content_type);
        Request req = Request::make("POST", "/lease", h, c.body);
        Response res = handle_blocking(r, req);
        EXPECT_EQ(res.status, c.status) << c.body.substr(0, 40);
        EXPECT_EQ(res.body.substr(0, c.reply_start.size()), c.reply_start) << res.body;
        EXPECT_EQ(res.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
    }
}
