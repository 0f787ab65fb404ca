// The main routes' JSON bodies through a running re-diru: every refusal with its exact status and
// text, and bodies that reach their handler.
#include <gtest/gtest.h>

#include <string>

#include "support/service_process.hpp"
#include "support/shared_service.hpp"

using rediru::testing::HeaderList;
using rediru::testing::HttpReply;
using rediru::testing::ServiceProcess;
using rediru::testing::SharedServiceTest;
using fdn::test::TempDir;

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kUnsupported = "Expected request with `Content-Type: application/json`";
// In the refusal table this prefix goes with status 400, for a body that breaks off or is
// malformed, and the one below with 422, for values that do not fit the record.
const std::string kParse = "Failed to parse the request body as JSON: ";
const std::string kData = "Failed to deserialize the JSON body into the target type: ";

class RequestBodiesHttp : public SharedServiceTest {
protected:
    // Sends one request to the running service of the shared fixture. A null content_type leaves
    // the header out altogether, which differs from sending an empty one.
    static HttpReply post(const std::string& path, const char* content_type, const std::string& body) {
        HeaderList headers;
        if (content_type != nullptr) headers.emplace_back("Content-Type", content_type);
        return rediru::testing::http_request(svc_->port(), "POST", path, headers, body);
    }

};

// Repeats a whole string, where std::string's own constructor repeats one character; the nesting
// row needs "[0]" 126 times. A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// No test here creates the ids m1, l1 or app1. Refusals come before the handler runs, and the
// tests that reach a handler accept whatever status it gives.
const char* const kMounts = "/api/workspace/mounts";
const char* const kLeases = "/api/workspace/mounts/m1/leases";
const char* const kMerge = "/api/workspace/mounts/m1/merge";
const char* const kCheckpoint = "/api/workspace/leases/l1/checkpoint";
const char* const kRollback = "/api/workspace/leases/l1/rollback";
const char* const kArchive = "/api/curation/zuzod/archive";
const char* const kRestore = "/api/curation/zuzod/restore";
const char* const kRun = "/api/zuzod/app1/run";

}  // namespace

// Each refused body gets a plain-text reply with its status and exact text; the handler never runs.
TEST_F(RequestBodiesHttp, RefusalsCarryTheirStatusAndText) {
    // The rows follow the order of the checks: content type, size, then syntax and fit. The
    // text/plain body of 3 << 20 = 3,145,728 spaces shows it: it is over the size limit and still
    // gets 415, not 413.
    struct Case {
        const char* path;
        const char* content_type;
        // ttlMs has to be written as a whole number within 64 bits: 1e3 is refused though it
        // equals 1000, and 18446744073709551616 is 2^64, one past the largest u64. An unknown
        // member such as foo may be present, but its value must still parse.
        std::string body;
        int status;
        std::string text;
    };
    // Columns count from 1 and show how far the reader got. In {"mode":"a","mode":"b"} the second
    // name ends at column 18, so the duplicate is refused before its value is read. In the nesting
    // row 21 characters precede the brackets; the record's brace and 126 brackets fill the 127
    // levels, and the 127th bracket, at column 21 + 127 = 148, is one too many.
    const Case cases[] = {
        // Content type, checked before the body is read.
        {kMounts, nullptr, R"({"path":"/w"})", 415, kUnsupported},
        {kLeases, "text/plain", R"({"mode":"copy"})", 415, kUnsupported},
        {kMerge, "application/json+x", R"({"leaseIds":[]})", 415, kUnsupported},
        // White space around the parameter separator is the media-type grammar's: still JSON.
        {kMounts, "application/json ; charset=utf-8", "{}", 422, kData + "missing field `path` at line 1 column 2"},
        {kMounts, "application/json\t;charset=utf-8", "{}", 422, kData + "missing field `path` at line 1 column 2"},
        {kArchive, "text/json", R"({"appIds":[]})", 415, kUnsupported},
        {kCheckpoint, "application/x-json", R"({"graphCheckpointId":"g"})", 415, kUnsupported},
        {kRestore, "text/plain", std::string(3 << 20, ' '), 415, kUnsupported},
        // Size.
        {kMounts, kJson, std::string(2'097'153, ' '), 413, "Failed to buffer the request body: length limit exceeded"},
        // Syntax: 400.
        {kMounts, kJson, "", 400, kParse + "EOF while parsing a value at line 1 column 0"},
        {kRollback, kJson, "", 400, kParse + "EOF while parsing a value at line 1 column 0"},
        {kLeases, kJson, "{\"mode\":\"copy\"", 400, kParse + "EOF while parsing an object at line 1 column 14"},
        {kCheckpoint, kJson, R"(["a","b"])", 400, kParse + "trailing characters at line 1 column 6"},
        {kMerge, kJson, R"({"leaseIds":[],"foo":[1,})", 400, kParse + "foo: expected value at line 1 column 25"},
        {kArchive, kJson, R"({"appIds":["a",]})", 400, kParse + "appIds: trailing comma at line 1 column 16"},
        {kRestore, kJson, "{\"appIds\":[\"a\"]", 400, kParse + "EOF while parsing an object at line 1 column 15"},
        // The record's own brace is the first of at most 127 levels.
        {kLeases, kJson, R"({"mode":"x","holder":)" + std::string(127, '['), 400,
         kParse + "holder" + repeat("[0]", 126) + ": recursion limit exceeded at line 1 column 148"},
        // Content that does not fit the record: 422.
        {kMounts, kJson, "{}", 422, kData + "missing field `path` at line 1 column 2"},
        {kLeases, kJson, "{}", 422, kData + "missing field `mode` at line 1 column 2"},
        {kCheckpoint, kJson, "{}", 422, kData + "missing field `graphCheckpointId` at line 1 column 2"},
        {kMerge, kJson, "{}", 422, kData + "missing field `leaseIds` at line 1 column 2"},
        {kArchive, kJson, "{}", 422, kData + "missing field `appIds` at line 1 column 2"},
        {kRestore, kJson, " { } ", 422, kData + "missing field `appIds` at line 1 column 4"},
        {kLeases, kJson, R"({"mode":"a","mode":"b"})", 422, kData + "duplicate field `mode` at line 1 column 18"},
        {kLeases, kJson, R"({"mode":null})", 422, kData + "mode: invalid type: null, expected a string at line 1 column 12"},
        {kLeases, kJson, R"({"mode":"x","ttlMs":-1})", 422,
         kData + "ttlMs: invalid value: integer `-1`, expected u64 at line 1 column 22"},
        {kLeases, kJson, R"({"mode":"x","ttlMs":1.5})", 422,
         kData + "ttlMs: invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
        {kLeases, kJson, R"({"mode":"x","ttlMs":1e3})", 422,
         kData + "ttlMs: invalid type: floating point `1000.0`, expected u64 at line 1 column 23"},
        {kLeases, kJson, R"({"mode":"x","ttlMs":"60000"})", 422,
         kData + "ttlMs: invalid type: string \"60000\", expected u64 at line 1 column 27"},
        {kLeases, kJson, R"({"ttlMs":18446744073709551616,"mode":"x"})", 422,
         kData + "ttlMs: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 29"},
        {kMerge, kJson, R"({"leaseIds":null})", 422, kData + "leaseIds: invalid type: null, expected a sequence at line 1 column 16"},
        {kMerge, kJson, R"({"leaseIds":["a",1]})", 422,
         kData + "leaseIds[1]: invalid type: integer `1`, expected a string at line 1 column 18"},
        {kArchive, kJson, R"({"appIds":{}})", 422, kData + "appIds: invalid type: map, expected a sequence at line 1 column 10"},
        {kMounts, kJson, R"({"path":"/w","sourceKind":7})", 422,
         kData + "sourceKind: invalid type: integer `7`, expected a string at line 1 column 27"},
        {kRollback, kJson, R"({"toRevision":false})", 422,
         kData + "toRevision: invalid type: boolean `false`, expected a string at line 1 column 19"},
        {kLeases, kJson, "[]", 422, kData + "invalid length 0, expected struct LeaseRequest with 5 elements at line 1 column 2"},
        {kMounts, kJson, "[]", 422, kData + "invalid length 0, expected struct MountRequest with 2 elements at line 1 column 2"},
        {kCheckpoint, kJson, "[]", 422,
         kData + "invalid length 0, expected struct CheckpointRequest with 1 element at line 1 column 2"},
        {kMerge, kJson, "[]", 422, kData + "invalid length 0, expected struct MergeRequest with 1 element at line 1 column 2"},
        {kRestore, kJson, "[]", 422, kData + "invalid length 0, expected struct CurationRequest with 1 element at line 1 column 2"},
        {kLeases, kJson, R"("copy")", 422, kData + "invalid type: string \"copy\", expected struct LeaseRequest at line 1 column 6"},
        {kMounts, kJson, "42", 422, kData + "invalid type: integer `42`, expected struct MountRequest at line 1 column 2"},
        {kRollback, kJson, "true", 422, kData + "invalid type: boolean `true`, expected struct RollbackRequest at line 1 column 4"},
        {kArchive, kJson, "null", 422, kData + "invalid type: null, expected struct CurationRequest at line 1 column 4"},
    };
    for (const auto& c : cases) {
        // Bodies are cut to 60 characters in the trace, as some rows hold millions of spaces.
        SCOPED_TRACE(std::string(c.path) + " " + (c.content_type ? c.content_type : "<no type>") + " " +
                     c.body.substr(0, 60));
        auto r = post(c.path, c.content_type, c.body);
        EXPECT_EQ(r.status, c.status) << r.body << r.error;
        EXPECT_EQ(r.body, c.text);
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
}

// Bodies that fit their record reach the handler, whose reply is JSON, never the plain-text refusal.
TEST_F(RequestBodiesHttp, ReadableBodiesReachTheHandler) {
    // The rows show what is tolerated: a +json suffix, a type in any letter case, null for the
    // optional sourceKind and ttlMs, and text after the checkpoint object's closing brace.
    // Rollback takes {} and [] because toRevision may be missing. A name the record does not know,
    // such as other, may even come twice, while a second mode is refused.
    struct Case { const char* path; const char* content_type; std::string body; };
    // Two rows sit exactly on a limit that the refusal table crosses. 126 brackets and the
    // record's brace make 127 levels. In the last row 12 characters, 2,097,152 - 13 spaces and the
    // closing brace make 2,097,152 bytes, one fewer than the body refused with 413.
    const Case cases[] = {
        {kMounts, kJson, R"({"path":"/w","sourceKind":null,"x":{"deep":[1,{"y":[]}]}})"},
        {kMounts, kJson, R"(["/w"])"},
        {kMounts, "application/problem+json", R"({"path":"/w"})"},
        {kMounts, "APPLICATION/Json; charset=utf-8", R"({"path":"/w"})"},
        {kLeases, kJson, R"({"mode":"no-such-mode","other":1,"other":2,"ttlMs":null})"},
        {kMerge, kJson, R"({"leaseIds":[]})"},
        {kCheckpoint, kJson, R"({"graphCheckpointId":"g"} and then some text)"},
        {kRollback, kJson, "{}"},
        {kRollback, kJson, "[]"},
        {kLeases, kJson, R"({"mode":"x","holder":)" + std::string(126, '[') + std::string(126, ']') + "}"},
        {kArchive, kJson, R"({"appIds":["a"]})"},
        {kRestore, kJson, R"([["a","b"]])"},
        {kMounts, kJson, R"({"path":"/w")" + std::string(2'097'152 - 13, ' ') + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.content_type + " " + c.body.substr(0, 60));
        auto r = post(c.path, c.content_type, c.body);
        // The handler's status is left open, since it may well reject an unknown mode or id; only
        // 0 fails the row, and the client's error text is printed with it.
        EXPECT_NE(r.status, 0) << r.error;
        // rfind with position 0 tests for a prefix, so a parameter after the type, such as a
        // charset, does not fail the row.
        EXPECT_EQ(r.header("content-type").rfind("application/json", 0), 0u) << r.status << " " << r.body;
    }
}

// The run route reads its body optionally: nothing about the body ever refuses the request.
TEST_F(RequestBodiesHttp, RunRouteTreatsAnUnreadableBodyAsNoBody) {
    struct Case { const char* content_type; std::string body; };
    // On the other routes these faults give 415, 400, 422 and 413; here each must still yield the
    // handler's JSON reply. The body of 2,097,153 spaces is one over the size limit, so even that
    // check may not answer in the handler's place. The last row is the readable counterpart.
    const Case cases[] = {
        {nullptr, ""},
        {"text/plain", R"({"wallMs":5})"},
        {kJson, ""},
        {kJson, "{\"wallMs\":"},
        {kJson, R"({"wallMs":-5})"},
        {kJson, std::string(2'097'153, ' ')},
        {kJson, R"({"wallMs":5,"idleMs":null,"params":{"a":1}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.content_type ? c.content_type : "<no type>") + " " + c.body.substr(0, 40));
        auto r = post(kRun, c.content_type, c.body);
        EXPECT_NE(r.status, 0) << r.error;
        // A refusal would come as text/plain, so the JSON type shows that the handler answered.
        EXPECT_EQ(r.header("content-type").rfind("application/json", 0), 0u) << r.status << " " << r.body;
    }
}

// A body framed by a transfer coding other than chunked is never handed on as if it were plain: 501,
// and 400 where chunked is not the last coding; a chunked body alone reaches the JSON reader.
TEST_F(RequestBodiesHttp, TransferCodingsOtherThanChunkedAreRefused) {
    // This error shows that the chunked body was decoded: the reader saw {} alone, whose closing
    // brace is at column 2. Chunk framing left in the text would give a different error.
    const std::string missing_path = kData + "missing field `path` at line 1 column 2";
    struct Case {
        std::string coding;
        int status;
        std::string text;
    } cases[] = {
        {"chunked", 422, missing_path},
        {"gzip, chunked", 501, "transfer coding not implemented: only chunked is read"},
        {"chunked, gzip", 400, "bad request: chunked must be the last transfer coding, named once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coding);
        // The request is written out by hand to control its framing header. The body is one chunk,
        // its size 2 in hexadecimal and then {}, followed by the chunk of size 0 that ends it. It
        // is the same in each row and not really compressed, so the refusals rest on the header
        // alone.
        auto r = rediru::testing::raw_http_request(svc_->port(),
                                                   std::string(
                                                       "POST /api/workspace/mounts HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                       "Content-Type: application/json\r\nConnection: close\r\n"
                                                       "Transfer-Encoding: ") +
                                                       c.coding + "\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
        EXPECT_EQ(r.status, c.status) << r.error;
        EXPECT_EQ(r.body, c.text);
    }
}
