#pragma once
// A test-only router that mounts the agent-runtime body and query readers under /api/rovoze
// without the capability gate, served by the real HTTP server on a loopback port. Each route
// answers the record it read as JSON (200, the record's value form), or the reader's refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/executors.hpp"
#include "foundation/http_server.hpp"
#include "support/service_process.hpp"

namespace rediru::capability::testing {

using rediru::testing::HeaderList;
using rediru::testing::HttpReply;

inline const std::string kData = "Failed to deserialize the JSON body into the target type: ";
inline const std::string kParse = "Failed to parse the request body as JSON: ";
inline const std::string kQuery = "Failed to deserialize query string: ";
inline const std::string kNotJson = "Expected request with `Content-Type: application/json`";

class CodecRouter {
public:
    CodecRouter();
    ~CodecRouter();

    // POST with Content-Type application/json unless `headers` is given (an empty value sends none).
    HttpReply post(const std::string& path, const std::string& body) const;
    HttpReply post(const std::string& path, const std::string& body, const HeaderList& headers) const;
    HttpReply get(const std::string& target) const;

private:
    fdn::http::Runtime runtime_{2};
    std::unique_ptr<fdn::http::Server> server_;
};

// One row of a conformance table: what the request carries (a body, or the query string after the
// path; "" sends none), the status and the reply (the refusal's text; for 200 the record read, as
// compact JSON).
struct CodecRow {
    const char* what;
    std::string request;
    int status;
    std::string reply;
};

// The suites that share one router: started before their first test, stopped after their last.
class CodecRouterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { router_ = new CodecRouter(); }
    static void TearDownTestSuite() { delete router_; }

    // Each row through `send(row.request)`: its status and reply, JSON for 200 and plain text else.
    static void check_rows(const std::vector<CodecRow>& rows,
                           const std::function<HttpReply(const std::string&)>& send);

    static CodecRouter* router_;
};

// " at line 1 column <c>"
inline std::string at(std::size_t column) { return " at line 1 column " + std::to_string(column); }

}  // namespace rediru::capability::testing
