// A facade reply read as an AgentRuntimeEnvelope from its bytes: the conformance table of the
// reader, each row with its exact text and position (no member path: replies carry none).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "rovoze_capability/model/agent_runtime.hpp"

namespace rediru::capability {
namespace {

using fdn::json::Value;

// Takes the value without a check, so it is meant for literals that are known to parse. The
// constants below call it while the program starts, before a test runs.
Value parsed(std::string_view text) { return fdn::json::parse(text).value(); }
std::string compact(const Value& v) { return fdn::json::to_compact(v); }
// The bodies with an expected fault hold no line breaks, so the line is 1 throughout. The column
// counts the bytes read up to the fault, which makes it 0 for an empty body.
std::string at(std::size_t column) { return " at line 1 column " + std::to_string(column); }

// "{" + `front` + the members of `base` but `drop`: a fault at the end of `front` is at column
// 1 + front.size().
std::string reply(const Value& base, std::initializer_list<const char*> drop, const std::string& front = "") {
    // Works on a copy, so the shared constants stay as they are. A member that `front` is to
    // replace must also be named in `drop`, or the reply would hold it twice.
    Value v = base;
    for (const char* name : drop) v.as_object().erase(name);
    std::string rest = compact(v).substr(1);
    if (front.empty()) return "{" + rest;
    // With no members left the rest is just `}`, and a comma before it would make the text invalid
    // JSON.
    return "{" + front + (rest == "}" ? "" : ",") + rest;
}

// The position in this list is the position in the array form, counted from 0: `receipt` is 18,
// `permissionDigest` 24 and `error` 25. kNames below repeats the same order for the refusal text,
// so the two have to change together.
const std::vector<std::string> kOrder = {
    "ok",         "replayed",     "operation",    "authority",      "flowRef",       "version",
    "planDigest", "execDigest",   "bundleSha256", "appId",          "instanceId",    "runId",
    "status",     "runtimeGraph", "graphDigest",  "humanDecisions", "nodeDetail",    "detailDigest",
    "receipt",    "commandId",    "receiptDigest", "observedAt",    "bundleBase64",  "workspaceRootDigest",
    "permissionDigest", "error"};

// Takes the first `count` values in table order. The base must hold all of them, which is why
// callers pass kEvery: kRequired has no `instanceId`, the name at position 10. A count above 26
// would read past the end of kOrder.
std::string array_of(const Value& base, std::size_t count) {
    Value a = Value::array();
    for (std::size_t i = 0; i < count; ++i) a.push(*base.find(kOrder[i]));
    return compact(a);
}

// The sixteen required members.
const Value kRequired = parsed(
    R"({"ok":true,"replayed":false,"operation":"launch","authority":{"id":"tessery","verified":true},)"
    R"("flowRef":"f","version":"1","planDigest":"p","execDigest":"e","bundleSha256":"b","appId":"a",)"
    R"("graphDigest":"g","receipt":{"schema":"s","commandId":"c","status":"accepted","receiptDigest":"r",)"
    R"("observedAt":"t0"},"commandId":"c","receiptDigest":"r","observedAt":"t0","permissionDigest":"d"})");

// All 26.
const Value kEvery = [] {
    // Starts from the sixteen and adds the ten optional ones. Constants of one file are set up
    // from top to bottom, so kRequired must stay above this one.
    Value v = kRequired;
    auto& o = v.as_object();
    o["instanceId"] = "i";
    o["runId"] = "r1";
    o["status"] = "running";
    o["runtimeGraph"] = parsed(R"({"nodes":[{"id":"n1"}],"edges":[]})");
    o["humanDecisions"] = Value::array();
    // `inputs` is written as an object and `outputs` as an array, `[false,0]`, so both forms also
    // occur in a nested record.
    o["nodeDetail"] = parsed(
        R"({"schemaVersion":"v","runId":"r1","nodeId":"n1","title":"t","type":"task","status":"ok",)"
        R"("durationMs":1500,"live":false,"inputs":{"available":true,"fieldCount":1},"outputs":[false,0],)"
        R"("artifacts":{"count":0},"review":{"present":false},"error":{"present":false,"code":null}})");
    o["detailDigest"] = "dd";
    o["bundleBase64"] = "QQ==";
    o["workspaceRootDigest"] = "w";
    o["error"] = parsed(R"({"code":"E"})");
    return v;
}();

const std::string kNames =
    "`ok`, `replayed`, `operation`, `authority`, `flowRef`, `version`, `planDigest`, `execDigest`, "
    "`bundleSha256`, `appId`, `instanceId`, `runId`, `status`, `runtimeGraph`, `graphDigest`, `humanDecisions`, "
    "`nodeDetail`, `detailDigest`, `receipt`, `commandId`, `receiptDigest`, `observedAt`, `bundleBase64`, "
    "`workspaceRootDigest`, `permissionDigest`, `error`";

// Each body holds one reply and the exact text expected for it. Since the position is part of the
// text, the table also fixes how far the reader gets before it gives up.
TEST(FacadeEnvelope, ConformanceTable) {
    struct Case {
        const char* what;
        std::string body;
        std::string expected;  // the error text, or "<read>"
    };
    // Absence is known only at the closing brace, so the position is the length of the whole body.
    // Of the two dropped members `receipt` comes first in the table and is the one named.
    const std::string no_receipt = reply(kRequired, {"receipt", "permissionDigest"});
    const std::string required = compact(kRequired);
    // The piece ends right after the name `"x"`, where an unknown member is refused before its
    // value is read. Its size plus 1 for the opening brace is the column.
    const std::string authority_x = R"("authority":{"id":"a","verified":true,"x")";
    // Ends with the brace that closes the receipt. A nested record reports its missing member
    // there and not at the end of the reply.
    const std::string short_receipt = R"("receipt":{"schema":"s","commandId":"c","status":"s","receiptDigest":"r"})";
    // There is no 27th name to take, so the extra element goes into the text just before the
    // closing bracket. The fault is at that `1`, one byte before the end.
    std::string twenty_seven = array_of(kEvery, 26);
    twenty_seven.insert(twenty_seven.size() - 1, ",1");
    // Two positions worked out: `{"instanceId":null,"instanceId"` is 31 bytes, so a repeat is
    // refused at its name, even after a null. `{"runtimeGraph":` is 16 bytes, and 127 brackets
    // more end at column 143. The reply itself is one level, so 126 brackets make 127 levels and
    // are read, while the 127th bracket opens level 128 and is refused. Invalid UTF-8 is reported
    // at the quote that closes the string, not at the bad byte.
    std::vector<Case> cases = {
        {"only the required members", required, "<read>"},
        {"every member", compact(kEvery), "<read>"},
        {"commandId empty", reply(kRequired, {"commandId"}, R"("commandId":"")"), "<read>"},
        {"authority as an array", reply(kRequired, {"authority"}, R"("authority":["t",true])"), "<read>"},
        {"white space after", required + " \r\n\t\n", "<read>"},
        {"runtimeGraph 127 levels deep", reply(kRequired, {}, "\"runtimeGraph\":" + std::string(126, '[') +
                                                                  std::string(126, ']')),
         "<read>"},
        {"empty", "", "EOF while parsing a value" + at(0)},
        {"a blank", " ", "EOF while parsing a value" + at(1)},
        {"empty object", "{}", "missing field `ok`" + at(2)},
        {"only ok", R"({"ok":true})", "missing field `replayed`" + at(11)},
        {"no receipt, no permissionDigest", no_receipt, "missing field `receipt`" + at(no_receipt.size())},
        {"a member outside the table", reply(kRequired, {}, R"("reason":"x")"),
         "unknown field `reason`, expected one of " + kNames + at(9)},
        {"Ok with a capital, value not read", R"({"Ok":][)", "unknown field `Ok`, expected one of " + kNames + at(5)},
        {"ok as a string", reply(kRequired, {"ok"}, R"("ok":"true")"),
         "invalid type: string \"true\", expected a boolean" + at(12)},
        {"commandId null", reply(kRequired, {"commandId"}, R"("commandId":null)"),
         "invalid type: null, expected a string" + at(17)},
        {"instanceId null, then a value", reply(kRequired, {}, R"("instanceId":null,"instanceId":"i")"),
         "duplicate field `instanceId`" + at(31)},
        {"commandId twice, equal", reply(kRequired, {"commandId"}, R"("commandId":"c","commandId":"c")"),
         "duplicate field `commandId`" + at(28)},
        {"authority with a third member", reply(kRequired, {"authority"}, authority_x + ":1}"),
         "unknown field `x`, expected `id` or `verified`" + at(authority_x.size() + 1)},
        {"receipt without observedAt", reply(kRequired, {"receipt"}, short_receipt),
         "missing field `observedAt`" + at(short_receipt.size() + 1)},
        {"receipt null", reply(kRequired, {"receipt"}, R"("receipt":null)"),
         "invalid type: null, expected struct AgentRuntimeReceipt" + at(15)},
        {"invalid UTF-8 in a string", reply(kRequired, {"commandId"}, "\"commandId\":\"a\xFF\""),
         "invalid unicode code point" + at(17)},
        {"invalid UTF-8 inside runtimeGraph", reply(kRequired, {}, "\"runtimeGraph\":[\"\xC3\""),
         "invalid unicode code point" + at(20)},
        {"runtimeGraph 128 levels deep", reply(kRequired, {}, "\"runtimeGraph\":" + std::string(127, '[')),
         "recursion limit exceeded" + at(143)},
        {"a second value after", required + " {}", "trailing characters" + at(required.size() + 2)},
        {"null", "null", "invalid type: null, expected struct AgentRuntimeEnvelope" + at(4)},
        {"a number", "5", "invalid type: integer `5`, expected struct AgentRuntimeEnvelope" + at(1)},
        {"a string", R"("ok")", "invalid type: string \"ok\", expected struct AgentRuntimeEnvelope" + at(4)},
        {"a boolean", "true", "invalid type: boolean `true`, expected struct AgentRuntimeEnvelope" + at(4)},
        {"array of 27", twenty_seven, "trailing characters" + at(twenty_seven.size() - 1)},
    };
    // The array form: 26 or 25 elements (without `error`); when it ends early, the first required
    // element missing is named: 15 to 18 elements name 18, 22 to 24 name 24.
    for (std::size_t n = 0; n <= 26; ++n) {
        // Positions 15 to 17 and 22 to 23 are optional, so the reader passes over them to 18,
        // `receipt`, or 24, `permissionDigest`. Other short arrays are named by their own length,
        // 10 for example, although `instanceId` at that position may be absent in the object form.
        const std::size_t named = (n >= 15 && n <= 18) ? 18 : (n >= 22 && n <= 24) ? 24 : n;
        const std::string body = array_of(kEvery, n);
        cases.push_back({"array form", body,
                         n >= 25 ? "<read>"
                                 : "invalid length " + std::to_string(named) +
                                       ", expected struct AgentRuntimeEnvelope with 26 elements" + at(body.size())});
    }
    for (const auto& c : cases) {
        auto r = decode_agent_runtime_envelope(c.body);
        // The text here includes the position. Only the first 80 bytes of the body are printed, as
        // some bodies are long.
        EXPECT_EQ(r ? std::string("<read>") : r.error().text(), c.expected) << c.what << ": " << c.body.substr(0, 80);
    }
}

// The table only compares texts, so this test looks at what a reply that was read holds: the full
// one first, then one without `error`, then the required members alone.
TEST(FacadeEnvelope, WhatTheRecordHolds) {
    auto every = decode_agent_runtime_envelope(compact(kEvery));
    ASSERT_TRUE(every) << every.error().text();
    // The array form reads as the object form; the same reply from the state file too.
    EXPECT_EQ(decode_agent_runtime_envelope(array_of(kEvery, 26)).value(), *every);
    EXPECT_EQ(decode_stored_runtime_envelope(compact(kEvery)).value(), *every);
    // An empty list is kept as a present value, so it can be told apart from a reply without
    // `humanDecisions`.
    EXPECT_EQ(every->human_decisions, Value::array());
    EXPECT_EQ(every->error, parsed(R"({"code":"E"})"));
    // The duration is held as a JSON value and not as a plain number, so it is compared with a
    // Value made from an unsigned integer.
    EXPECT_EQ(every->node_detail->duration_ms, Value(std::uint64_t{1500}));

    // Leaves out only `error`, the last element. That `workspaceRootDigest`, at position 23, still
    // has its own value shows that the elements before the gap have not shifted.
    auto twenty_five = decode_agent_runtime_envelope(array_of(kEvery, 25));
    ASSERT_TRUE(twenty_five);
    EXPECT_FALSE(twenty_five->error);
    EXPECT_EQ(twenty_five->workspace_root_digest, "w");

    auto required = decode_agent_runtime_envelope(compact(kRequired));
    ASSERT_TRUE(required);
    // These are the ten members that kEvery adds. They are joined into one check, so a failure
    // does not tell which of them was set.
    EXPECT_FALSE(required->instance_id || required->run_id || required->status || required->runtime_graph ||
                 required->human_decisions || required->node_detail || required->detail_digest ||
                 required->bundle_base64 || required->workspace_root_digest || required->error);

    // Null members are absent; inside a free value a null stays and a repeated name keeps its last value.
    auto nulls = decode_agent_runtime_envelope(
        reply(kRequired, {}, R"("instanceId":null,"runtimeGraph":{"b":null,"a":1,"a":2},"error":null)"));
    ASSERT_TRUE(nulls) << nulls.error().text();
    EXPECT_FALSE(nulls->instance_id || nulls->error);
    // Names come out sorted, `a` before `b`, and `a` holds 2, the later of its two values. A
    // repeated member of the reply itself is refused instead, as the table above shows.
    EXPECT_EQ(compact(*nulls->runtime_graph), R"({"a":2,"b":null})");
}

}  // namespace
}  // namespace rediru::capability
