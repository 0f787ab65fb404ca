/*
 * Request bodies are turned into a typed record or a plain-text refusal, and these tests check
 * both outcomes. The first test goes through a bound server with hand-written request bytes, so
 * the Content-Type spelling passes the real header parser; the second calls a Router in process.
 * Both use a handler of the same shape: extract_json_body reads the body against kLease, and
 * body_rejection turns its error into the reply.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "foundation/http_json_body.hpp"

using namespace fdn::http;
namespace json = fdn::json;

namespace {

// The target record of both tests. A body without mode is refused with 422, while a missing ttlMs
// just leaves ttl_ms empty.
struct Lease {
    std::string mode;
    std::optional<std::uint64_t> ttl_ms;
};
// Ties each member to its JSON name; the two differ for ttl_ms, which is "ttlMs" on the wire. At
// namespace scope it can be used by the handlers, which capture nothing.
constexpr auto kLease = json::record<Lease>("Lease", json::Strict, json::member<&Lease::mode>("mode"),
                                            json::member<&Lease::ttl_ms>("ttlMs"));

// The status line and body of one request sent as raw bytes (so the header holds exactly what the
// row says) over a fresh loopback connection.
std::pair<int, std::string> post_raw(std::uint16_t port, const std::string& head_lines, const std::string& body) {
    namespace asio = boost::asio;
    // The socket calls below all block, so this context is never run.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    // "Connection: close" makes the server end the connection after its reply. The read below goes
    // on until that end, so without this line it would wait on an idle connection.
    const std::string request = "POST /lease HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + head_lines +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(socket, asio::buffer(request));
    std::string reply;
    // The end of the stream arrives as an error code and is the normal way for the read to finish;
    // the overload without ec would throw.
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    // "HTTP/1.1 200" is 12 characters, with the status digits at offsets 9 to 11. A shorter reply
    // is reported as status 0, which matches no row.
    if (reply.size() < 12) return {0, reply};
    const auto body_start = reply.find("\r\n\r\n");
    return {std::stoi(reply.substr(9, 3)), body_start == std::string::npos ? "" : reply.substr(body_start + 4)};
}

}  // namespace

// The rows follow the header's grammar: blanks and tabs may surround the semicolon, but not the
// slash or the "=" of a parameter. A lone trailing semicolon is accepted, an unclosed quote is
// not, and "+json" needs something before the plus.
TEST(JsonBody, MediaTypesByTheirGrammarThroughTheServer) {
    auto router = std::make_shared<Router>();
    router->post("/lease", [](Request& req) -> Task<Response> {
        auto lease = co_await extract_json_body(req, kLease);
        if (!lease) co_return body_rejection(lease.error());
        co_return Response::text(200, lease->mode);
    });
    // Declared before the server, so it is destroyed after it.
    Runtime runtime{1};
    auto server = Server::bind(runtime, router, ServerOptions{});
    ASSERT_TRUE(server) << server.error().text;
    (*server)->start();

    struct Case {
        std::string content_type;  // empty: no Content-Type header
        bool json;
    };
    // In the quoted-pair row the server receives q="a\"b", an escaped quote that must not end the
    // string.
    const Case cases[] = {
        {"application/json", true},
        {"APPLICATION/Json", true},
        {"application/json;charset=utf-8", true},
        {"application/json ; charset=utf-8", true},
        {"application/json\t; charset=utf-8", true},
        {"application/json;\tcharset=\"utf-8\" ; q=\"a\\\"b\"", true},
        {"application/json;", true},
        {"application/merge-patch+json", true},
        {"application/vnd.api+JSON", true},
        {"application/json+x", false},
        {"application/json+xml", false},
        {"application/+json", false},
        {"text/json", false},
        {"application/x-json", false},
        {"application/jsonx", false},
        {"application /json", false},
        {"application/ json", false},
        {"application/json x", false},
        {"application/json; charset", false},
        {"application/json; charset =utf-8", false},
        {"application/json; charset=\"utf-8", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // An empty row leaves out the whole header line; it does not send a header with an empty
        // value.
        const std::string head = c.content_type.empty() ? "" : "Content-Type: " + c.content_type + "\r\n";
        auto [status, body] = post_raw((*server)->port(), head, R"({"mode":"shared"})");
        if (c.json) {
            EXPECT_EQ(status, 200) << c.content_type;
            // "shared" comes out of the parsed record, so this also shows that the body was read
            // and not merely let through.
            EXPECT_EQ(body, "shared") << c.content_type;
        } else {
            EXPECT_EQ(status, 415) << c.content_type;
            EXPECT_EQ(body, kJsonContentTypeRejection) << c.content_type;
        }
    }
    (*server)->shutdown(std::chrono::seconds(2));
}

// The statuses tell the failures apart: 415 for the media type, 413 for the size, 400 for text
// that is not complete JSON, 422 for JSON of the wrong shape. Bytes after the first complete value
// are ignored, as the "trailing bytes" row shows; it answers "shared/0" because the absent ttlMs
// falls back to 0.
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
        // Runs the route in process and returns the finished response, with no socket involved.
        Response res = handle_blocking(r, req);
        EXPECT_EQ(res.status, c.status) << c.body.substr(0, 40);
        // Only the start is compared, so a row may leave out the end of a message, as the last one
        // does after "invalid type: ".
        EXPECT_EQ(res.body.substr(0, c.reply_start.size()), c.reply_start) << res.body;
        EXPECT_EQ(res.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
    }
}
