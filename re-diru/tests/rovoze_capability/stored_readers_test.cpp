// The records the authority keeps in its state file read back exactly: golden files round-trip,
// and every refusal has its exact text and position.
#include <functional>

#include <gtest/gtest.h>

#include "sample_records.hpp"

namespace rediru::capability {
namespace {

using fdn::json::Input;
using fdn::json::Value;
using fdn::json::Writer;

// Folds both outcomes of a read into one string, so a table needs a single comparison per case.
// Success gives "<read>", so a document that reads when it should be refused shows up as "<read>"
// against the expected message. A refusal gives the message with its position.
template <class T>
std::string text_of(const fdn::json::ParseResult<T>& r) {
    return r ? std::string("<read>") : r.error().text();
}

// Runs a callback against a fresh Writer in the indented style, the layout of the golden files,
// and returns the collected text. The callback lets one helper serve the serializers of several
// record types.
std::string pretty(const std::function<void(Writer&)>& write) {
    Writer w(Writer::Style::Indented);
    write(w);
    return w.take();
}

// A one-line document: `front` (members, without braces) followed by the members of `base` minus
// `drop`. An error in `front` is located at column 1 + front.size().
std::string doc(const Value& base, std::initializer_list<const char*> drop, const std::string& front) {
    // Works on a copy, so one parsed golden value can serve a whole table of cases.
    Value v = base;
    for (const char* name : drop) v.as_object().erase(name);
    // Dropping the first character removes the opening brace, and front goes in its place. With
    // base {"a":1} and front "b":2 the result is {"b":2,"a":1}.
    std::string rest = fdn::json::to_compact(v).substr(1);
    if (front.empty()) return "{" + rest;
    // When base has no members left, rest is just the closing brace, and a comma before it would
    // be a syntax error of its own.
    return "{" + front + (rest == "}" ? "" : ",") + rest;
}

std::string at_column(std::size_t column) { return " at line 1 column " + std::to_string(column); }

// Array form of a stored object: the values of `order`, the first `count` of them.
std::string positional(const Value& base, const std::vector<std::string>& order, std::size_t count) {
    // A count beyond the length of order gives the full list and no more.
    Value a = Value::array();
    for (std::size_t i = 0; i < count && i < order.size(); ++i) {
        const Value* v = base.find(order[i]);
        // A name that base lacks becomes null, which keeps the later elements in their places.
        // Leaving it out would shift them onto the wrong members.
        a.push(v ? *v : Value());
    }
    return fdn::json::to_compact(a);
}

// Tables start from the golden files and not from hand-written JSON, so a case differs from a
// readable document just in the members it drops or puts in front.
Value golden_value(const char* file) { return fdn::json::parse(samples::fixture(file)).value(); }

// A golden file with its record: reading the bytes gives the sample record, and writing what was
// read gives the same bytes. (Writing the sample gives the golden bytes: written_forms_test.)
struct RoundTrip {
    const char* file;
    std::function<bool(const std::string&)> reads_as_sample;
    std::function<std::string(const std::string&)> read_then_write;
};

// Turns the reader, writer and sample function of one record type into callbacks that no longer
// name the type, so records of different types fit into one array. The callbacks capture by value
// and can outlive this call.
template <class Read, class Write, class Sample>
RoundTrip round_trip(const char* file, Read read, Write write, Sample sample) {
    return {file,
            [=](const std::string& text) {
                // The input kind is spelled out because a default argument does not travel with a
                // function pointer.
                auto r = read(text, Input::Text);
                // A failed read gives false before the result is dereferenced.
                return r && *r == sample();
            },
            [=](const std::string& text) {
                auto r = read(text, Input::Text);
                // On failure the message takes the place of the output, so the comparison with the
                // golden text fails and prints why the read was refused.
                if (!r) return "read failed: " + r.error().text();
                return pretty([&](Writer& w) { write(w, *r); });
            }};
}

// The two checks cover different mistakes. A reader and a writer that swap the same two members
// would still reproduce the bytes, and the comparison with the sample catches that. A member that
// is read correctly but written in another order or form is caught by the bytes.
TEST(StoredRecords, GoldenFilesRoundTrip) {
    const RoundTrip cases[] = {
        round_trip("plan_record_minimal.json", deserialize_runtime_plan_record, serialize_runtime_plan_record,
                   samples::minimal_record),
        round_trip("plan_record_full.json", deserialize_runtime_plan_record, serialize_runtime_plan_record,
                   samples::full_record),
        round_trip("plan_intent.json", deserialize_runtime_plan_intent, serialize_runtime_plan_intent, samples::intent),
        round_trip("tombstone_plan.json", deserialize_command_tombstone, serialize_command_tombstone,
                   samples::plan_tombstone),
        round_trip("tombstone_launch.json", deserialize_command_tombstone, serialize_command_tombstone,
                   samples::launch_tombstone),
        round_trip("challenge.json", deserialize_challenge_record, serialize_challenge_record, samples::challenge),
        round_trip("revocation.json", deserialize_revocation_record, serialize_revocation_record, samples::revocation),
        round_trip("receipt.json", deserialize_capability_receipt, serialize_capability_receipt,
                   samples::closed_receipt),
    };
    for (const auto& c : cases) {
        // Names the file in a failure message, since the cases share the same two assertions.
        SCOPED_TRACE(c.file);
        const std::string golden = samples::fixture(c.file);
        EXPECT_TRUE(c.reads_as_sample(golden));
        EXPECT_EQ(c.read_then_write(golden), golden);
    }
}

// The plan record skips members of other names but refuses a known name that appears twice, while
// the permission ceiling nested in it refuses other names too. Numbers, nulls and missing members
// have messages of their own, and the columns pin down how far the reader got before it gave up.
TEST(StoredRecords, PlanRecordReadingRules) {
    const Value base = golden_value("plan_record_minimal.json");
    const std::string dup = "duplicate field ";
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // A missing member is noticed at the closing brace, so its column is the length of the
    // document. The capital Schema case adds 13 to it: 12 characters for the extra member and one
    // for the comma.
    const std::string missing_schema = doc(base, {"schema"}, "");
    // Fronts with a repeated or unknown name stop right after that name, without a colon, so the
    // refusal has to come as soon as the name is read. For status twice the front has 27
    // characters, and the opening brace makes it column 28. A null first value still counts as
    // seen, as runId shows. The generation takes whole numbers up to 2^64 - 1: 2^64 no longer fits
    // and is read as floating point, and 1.0 is refused for its form although its value is whole.
    const Case cases[] = {
        {"empty object", "{}", "missing field `schema`" + at_column(2)},
        {"no schema", missing_schema, "missing field `schema`" + at_column(missing_schema.size())},
        {"capital Schema is skipped, schema still missing", doc(base, {"schema"}, "\"Schema\":\"x\""),
         "missing field `schema`" + at_column(missing_schema.size() + 13)},
        {"generation -1", doc(base, {"runtimeGeneration"}, "\"runtimeGeneration\":-1"),
         "invalid value: integer `-1`, expected u64" + at_column(23)},
        {"generation 1.5", doc(base, {"runtimeGeneration"}, "\"runtimeGeneration\":1.5"),
         "invalid type: floating point `1.5`, expected u64" + at_column(24)},
        {"generation 1.0", doc(base, {"runtimeGeneration"}, "\"runtimeGeneration\":1.0"),
         "invalid type: floating point `1.0`, expected u64" + at_column(24)},
        {"generation 2^64", doc(base, {"runtimeGeneration"}, "\"runtimeGeneration\":18446744073709551616"),
         "invalid type: floating point `1.8446744073709552e+19`, expected u64" + at_column(41)},
        {"generation \"7\"", doc(base, {"runtimeGeneration"}, "\"runtimeGeneration\":\"7\""),
         "invalid type: string \"7\", expected u64" + at_column(24)},
        {"planCommandId null", doc(base, {"planCommandId"}, "\"planCommandId\":null"),
         "invalid type: null, expected a string" + at_column(21)},
        {"status twice", doc(base, {"status"}, "\"status\":\"planned\",\"status\""), dup + "`status`" + at_column(28)},
        {"runId null then text", doc(base, {}, "\"runId\":null,\"runId\""), dup + "`runId`" + at_column(21)},
        {"ceiling fifth member",
         doc(base, {"permissionCeiling"},
             "\"permissionCeiling\":{\"tools\":[],\"network\":[],\"workspace\":[],\"secrets\":[],\"files\""),
         "unknown field `files`, expected one of `tools`, `network`, `workspace`, `secrets`" + at_column(81)},
        {"ceiling tools null", doc(base, {"permissionCeiling"}, "\"permissionCeiling\":{\"tools\":null"),
         "invalid type: null, expected a sequence" + at_column(34)},
        {"ceiling without secrets",
         doc(base, {"permissionCeiling"}, "\"permissionCeiling\":{\"tools\":[],\"network\":[],\"workspace\":[]}"),
         "missing field `secrets`" + at_column(61)},
        {"ceiling of three lists", doc(base, {"permissionCeiling"}, "\"permissionCeiling\":[[],[],[]]"),
         "invalid length 3, expected struct RuntimePermissionCeiling with 4 elements" + at_column(31)},
        {"graph too deep", doc(base, {}, "\"runtimeGraph\":" + std::string(127, '[') + std::string(127, ']')),
         "recursion limit exceeded" + at_column(143)},
        {"string", "\"plan\"", "invalid type: string \"plan\", expected struct RuntimePlanRecord" + at_column(6)},
        {"null", "null", "invalid type: null, expected struct RuntimePlanRecord" + at_column(4)},
        {"end of input", "  ", "EOF while parsing a value" + at_column(2)},
    };
    // In the depth case the record's own brace counts as a level, so the 127th bracket opens level
    // 128 and is refused there. The column follows: 1 for the brace, 15 for the name and colon,
    // 127 for the brackets, 143 in all.
    for (const auto& c : cases) EXPECT_EQ(text_of(deserialize_runtime_plan_record(c.text)), c.expected) << c.what;

    // Members a file may leave out, and members of other names at any depth, read.
    std::string nested_unknown =
        "\"note\":" + std::string(500, '[') + std::string(500, ']') + ",\"note\":{\"a\":[1,2]}";
    // The unknown note is skipped at a depth of 500, past the limit that stops a graph, and it may
    // appear twice. The two members left out come back as empty strings, which is what the minimal
    // sample holds.
    auto lenient = deserialize_runtime_plan_record(doc(base, {"planCommandId", "graphDigest"}, nested_unknown));
    ASSERT_TRUE(lenient) << lenient.error().text();
    EXPECT_EQ(*lenient, samples::minimal_record());
    auto escaped = deserialize_runtime_plan_record(doc(base, {"planKey"}, "\"\\u0070lanKey\":\"k\",\"runId\":null"));
    ASSERT_TRUE(escaped) << escaped.error().text();
    EXPECT_EQ(escaped->plan_key, "k");
    EXPECT_FALSE(escaped->run_id.has_value());
    // Inside the free-form graph a repeated name is no error. The last value wins and the members
    // come out in name order, so b, a, a becomes {"a":3,"b":1}.
    auto graph = deserialize_runtime_plan_record(doc(base, {}, "\"runtimeGraph\":{\"b\":1,\"a\":2,\"a\":3}"));
    ASSERT_TRUE(graph) << graph.error().text();
    EXPECT_EQ(fdn::json::to_compact(*graph->runtime_graph), "{\"a\":3,\"b\":1}");
    // A null graph means no graph, not a graph that holds null.
    EXPECT_FALSE(deserialize_runtime_plan_record(doc(base, {}, "\"runtimeGraph\":null"))->runtime_graph.has_value());
    // The schema member must be there, but its text is not compared with the known schema. A
    // caller that depends on it has to check it.
    EXPECT_EQ(deserialize_runtime_plan_record(doc(base, {"schema"}, "\"schema\":\"other\""))->schema, "other");
}

// The records also read from a bare array, where position takes the place of the name. In an
// invalid length message the number is the zero-based index of the first required element that is
// missing. It can exceed the number of elements present, because elements that may be absent are
// passed over first.
TEST(StoredRecords, PositionalForms) {
    const Value record = golden_value("plan_record_full.json");
    // This has to match the order in which the reader takes the elements. The length checks would
    // not notice two swapped strings; the comparison with the full sample does when their values
    // differ.
    const std::vector<std::string> record_order = {"schema",
                                                   "planKey",
                                                   "lineageKey",
                                                   "tenantId",
                                                   "accountId",
                                                   "projectId",
                                                   "taskId",
                                                   "workspaceId",
                                                   "deviceId",
                                                   "workerNodeId",
                                                   "workspaceMountId",
                                                   "workspaceRoot",
                                                   "workspaceRootDigest",
                                                   "runtimeGeneration",
                                                   "flowRef",
                                                   "version",
                                                   "sourceDigest",
                                                   "planDigest",
                                                   "execDigest",
                                                   "bundleSha256",
                                                   "appId",
                                                   "permissionCeiling",
                                                   "permissionDigest",
                                                   "planCommandId",
                                                   "bundleFile",
                                                   "status",
                                                   "runtimeGraph",
                                                   "graphDigest",
                                                   "instanceId",
                                                   "runId",
                                                   "pendingOperation",
                                                   "pendingCommandId",
                                                   "pendingObservedGraphDigest",
                                                   "pendingObservedStatus",
                                                   "pendingTargetNodeId",
                                                   "pendingPreviousRunId",
                                                   "updatedAt"};
    // The full record has its optional members filled, so the comparison also covers the elements
    // that a shorter array could lack.
    auto full = deserialize_runtime_plan_record(positional(record, record_order, 37));
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(*full, samples::full_record());
    const std::string len = "invalid length ";
    const std::string rec37 = ", expected struct RuntimePlanRecord with 37 elements";
    struct Case {
        std::size_t count;
        std::string expected_start;
    };
    // With 23 elements, planCommandId at index 23 may be missing but bundleFile at index 24 may
    // not, hence 24. With 30, the six pending members at index 30 to 35 may be missing and
    // updatedAt at 36 may not, hence 36. With 36 and with 5 the first element missing is itself
    // required, so the number equals the count.
    for (const Case& c : {Case{36, len + "36" + rec37}, Case{23, len + "24" + rec37}, Case{30, len + "36" + rec37},
                          Case{5, len + "5" + rec37}}) {
        auto r = deserialize_runtime_plan_record(positional(record, record_order, c.count));
        ASSERT_FALSE(r) << c.count;
        // Just the start is compared, so these cases say nothing about the position.
        EXPECT_EQ(r.error().text().substr(0, c.expected_start.size()), c.expected_start) << c.count;
    }
    std::string longer = positional(record, record_order, 37);
    // Puts a 38th element before the closing bracket. Two characters were inserted, so size - 1 is
    // the column of the 1, where the reader expected the bracket.
    longer.insert(longer.size() - 1, ",1");
    EXPECT_EQ(text_of(deserialize_runtime_plan_record(longer)), "trailing characters" + at_column(longer.size() - 1));

    const Value intent = golden_value("plan_intent.json");
    // The intent has an order of its own: commandId comes fourth, and the ceiling and its digest
    // stand directly before updatedAt.
    const std::vector<std::string> intent_order = {
        "schema",       "planKey",          "lineageKey",    "commandId",           "tenantId",
        "accountId",    "projectId",        "taskId",        "workspaceId",         "deviceId",
        "workerNodeId", "workspaceMountId", "workspaceRoot", "workspaceRootDigest", "runtimeGeneration",
        "flowRef",      "version",          "sourceDigest",  "permissionCeiling",   "permissionDigest",
        "updatedAt"};
    auto intent_read = deserialize_runtime_plan_intent(positional(intent, intent_order, 21));
    ASSERT_TRUE(intent_read) << intent_read.error().text();
    EXPECT_EQ(*intent_read, samples::intent());
    // The element left out is updatedAt at index 20, so the count and the index agree. The error
    // is located at the closing bracket.
    const std::string short_intent = positional(intent, intent_order, 20);
    EXPECT_EQ(text_of(deserialize_runtime_plan_intent(short_intent)),
              "invalid length 20, expected struct RuntimePlanIntent with 21 elements" + at_column(short_intent.size()));

    const Value challenge = golden_value("challenge.json");
    const std::vector<std::string> challenge_order = {"schema",        "challengeId",    "nonce",    "action",
                                                      "requestDigest", "resourceDigest", "issuedAt", "expiresAt",
                                                      "consumedAt",    "receiptId"};
    // The last two elements, consumedAt and receiptId, may be left out, so 8 of 10 read. With 7,
    // expiresAt at index 7 is missing and is refused.
    EXPECT_EQ(*deserialize_challenge_record(positional(challenge, challenge_order, 8)), samples::challenge());
    const std::string seven = positional(challenge, challenge_order, 7);
    EXPECT_EQ(text_of(deserialize_challenge_record(seven)),
              "invalid length 7, expected struct ChallengeRecord with 10 elements" + at_column(seven.size()));

    const Value receipt = golden_value("receipt.json");
    const std::vector<std::string> receipt_order = {
        "schema",         "receiptId",        "idempotencyKey", "action",
        "tenantId",       "accountId",        "projectId",      "taskId",
        "workspaceId",    "requestDigest",    "resourceDigest", "claimId",
        "fencingEpoch",   "workspaceLeaseId", "toolHostId",     "capabilityGrantId",
        "status",         "authorizedAt",     "finishedAt",     "responseStatus",
        "responseDigest", "responseBody",     "contentType",    "evidenceDigest"};
    EXPECT_EQ(*deserialize_capability_receipt(positional(receipt, receipt_order, 24)), samples::closed_receipt());
    // Eighteen elements end with authorizedAt. The six outcome members after it read as absent,
    // which gives an array the shape of a receipt that is still pending.
    auto eighteen = deserialize_capability_receipt(positional(receipt, receipt_order, 18));
    ASSERT_TRUE(eighteen) << eighteen.error().text();
    EXPECT_FALSE(eighteen->finished_at || eighteen->response_status || eighteen->evidence_digest);
    // With 17 elements authorizedAt at index 17 is missing and required. With 5 the gap starts at
    // accountId, index 5, which falls back to an empty string, so projectId at index 6 is the one
    // reported.
    for (auto [count, named] : {std::pair{17, 17}, std::pair{5, 6}}) {
        const std::string text = positional(receipt, receipt_order, count);
        EXPECT_EQ(text_of(deserialize_capability_receipt(text)),
                  "invalid length " + std::to_string(named) + ", expected struct CapabilityReceipt with 24 elements" +
                      at_column(text.size()));
    }
    std::string twenty_five = positional(receipt, receipt_order, 24);
    // A null counts as an element too, so a 25th one is refused even though it holds no value.
    twenty_five.insert(twenty_five.size() - 1, ",null");
    // 19 is the length of "trailing characters"; the position after it is left out of the
    // comparison.
    EXPECT_EQ(text_of(deserialize_capability_receipt(twenty_five)).substr(0, 19), "trailing characters");

    const Value revocation = golden_value("revocation.json");
    const std::vector<std::string> revocation_order = {"grantId",          "reason",   "revokedAt",
                                                       "revokedByClaimId", "tenantId", "scope"};
    // The scope comes last and is optional, so five elements read. With four, tenantId at index 4
    // is missing.
    auto five = deserialize_revocation_record(positional(revocation, revocation_order, 5));
    ASSERT_TRUE(five) << five.error().text();
    EXPECT_FALSE(five->scope.has_value());
    const std::string four = positional(revocation, revocation_order, 4);
    EXPECT_EQ(text_of(deserialize_revocation_record(four)),
              "invalid length 4, expected struct RevocationRecord with 6 elements" + at_column(four.size()));

    // One element is reported as length 2: accountId at index 1 has a default and is passed over,
    // and projectId at index 2 is required.
    EXPECT_EQ(text_of(deserialize_grant_scope_record("[\"t1\"]")),
              "invalid length 2, expected struct GrantScopeRecord with 9 elements" + at_column(6));
    auto nine =
        deserialize_grant_scope_record(positional(*revocation.find("scope"),
                                                  {"tenantId", "accountId", "projectId", "taskId", "workspaceId",
                                                   "workspaceLeaseId", "stableLeaseKey", "action", "toolHostId"},
                                                  9));
    ASSERT_TRUE(nine) << nine.error().text();
    EXPECT_EQ(*nine, samples::grant_scope());
    std::string ten = positional(*revocation.find("scope"),
                                 {"tenantId", "accountId", "projectId", "taskId", "workspaceId", "workspaceLeaseId",
                                  "stableLeaseKey", "action", "toolHostId"},
                                 9);
    // Four characters are inserted, so size - 3 is the column of the opening quote of the extra
    // element.
    ten.insert(ten.size() - 1, ",\"x\"");
    EXPECT_EQ(text_of(deserialize_grant_scope_record(ten)), "trailing characters" + at_column(ten.size() - 3));
}

// The tombstone skips members of other names, but the envelope inside it refuses them. Its intent
// and its record are both optional, and the reader accepts a tombstone that has neither.
TEST(StoredRecords, TombstoneReadingRules) {
    const Value base = golden_value("tombstone_plan.json");
    const std::string envelope_names =
        "`ok`, `replayed`, `operation`, `authority`, `flowRef`, `version`, `planDigest`, `execDigest`, "
        "`bundleSha256`, `appId`, `instanceId`, `runId`, `status`, `runtimeGraph`, `graphDigest`, `humanDecisions`, "
        "`nodeDetail`, `detailDigest`, `receipt`, `commandId`, `receiptDigest`, `observedAt`, `bundleBase64`, "
        "`workspaceRootDigest`, `permissionDigest`, `error`";
    const std::string reason_front = "\"envelope\":{\"reason\"";
    // Two required members are dropped, and the message names envelope because it comes before
    // updatedAt in member order.
    const std::string no_envelope = doc(base, {"envelope", "updatedAt"}, "");
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // Null is accepted for planIntent, and still counts as seen, but it is refused for envelope.
    // In the nul case the comma stands where the second l was expected, so the error is at that
    // comma, column 18. The array of four ends before planIntent and runtimeRecord, at index 4 and
    // 5, which may be missing, so envelope at index 6 is reported.
    const Case cases[] = {
        {"envelope null", doc(base, {"envelope"}, "\"envelope\":null"),
         "invalid type: null, expected struct AgentRuntimeEnvelope" + at_column(16)},
        {"envelope member of another name", doc(base, {"envelope"}, reason_front),
         "unknown field `reason`, expected one of " + envelope_names + at_column(reason_front.size() + 1)},
        {"no envelope, no updatedAt", no_envelope, "missing field `envelope`" + at_column(no_envelope.size())},
        {"planIntent null twice", doc(base, {"planIntent"}, "\"planIntent\":null,\"planIntent\""),
         "duplicate field `planIntent`" + at_column(31)},
        {"planIntent nul", doc(base, {"planIntent"}, "\"planIntent\":nul,"), "expected ident" + at_column(18)},
        {"planIntent string", doc(base, {"planIntent"}, "\"planIntent\":\"x\""),
         "invalid type: string \"x\", expected struct RuntimePlanIntent" + at_column(17)},
        {"operation twice", doc(base, {"operation"}, "\"operation\":\"plan\",\"operation\""),
         "duplicate field `operation`" + at_column(31)},
        {"tombstone of four", "[\"s\",\"plan\",\"c\",\"k\"]",
         "invalid length 6, expected struct RuntimeCommandTombstone with 8 elements" + at_column(20)},
        {"tombstone number", "5", "invalid type: integer `5`, expected struct RuntimeCommandTombstone" + at_column(1)},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(deserialize_command_tombstone(c.text)), c.expected) << c.what;

    // The base is a plan tombstone and has no record, so a null intent leaves both parts absent.
    // The unknown x, with an object nested in an array, is skipped.
    auto both_absent = deserialize_command_tombstone(doc(base, {"planIntent"}, "\"planIntent\":null,\"x\":[{}]"));
    ASSERT_TRUE(both_absent) << both_absent.error().text();
    EXPECT_FALSE(both_absent->plan_intent || both_absent->runtime_record);
    // An absent intent is left out of the written text and does not come back as null.
    EXPECT_EQ(pretty([&](Writer& w) { serialize_command_tombstone(w, *both_absent); }).find("planIntent"),
              std::string::npos);
    // Built by hand to put null at the two optional positions. In an array they cannot simply be
    // dropped, because the envelope would then move to the wrong index.
    std::string eight = "[\"" + samples::plan_tombstone().schema + "\",\"plan\",\"cmd-plan-1\",\"k\",null,null," +
                        fdn::json::to_compact(*base.find("envelope")) + ",\"t\"]";
    auto positional_read = deserialize_command_tombstone(eight);
    ASSERT_TRUE(positional_read) << positional_read.error().text();
    EXPECT_FALSE(positional_read->plan_intent || positional_read->runtime_record);
    std::string nine = eight;
    nine.insert(nine.size() - 1, ",1");
    EXPECT_EQ(text_of(deserialize_command_tombstone(nine)).substr(0, 19), "trailing characters");
}

// Unlike the plan record, the envelope and the parts inside it refuse a name they do not know,
// including one that differs just in case: Ok is an error here, while Schema is skipped in a plan
// record. The parts also have array forms with length rules of their own.
TEST(StoredRecords, EnvelopeAndNodeDetailAreStrict) {
    const Value base = *golden_value("tombstone_launch.json").find("envelope");
    const std::string detail_names =
        "`schemaVersion`, `runId`, `nodeId`, `title`, `type`, `status`, `durationMs`, `live`, `inputs`, `outputs`, "
        "`artifacts`, `review`, `error`";
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    const std::string no_auth = doc(base, {"authority", "receipt"}, "");
    // Ten of the 26 members are erased, and the sixteen left are enough for the envelope to read.
    const std::string only_required = [&] {
        Value v = base;
        for (const char* m : {"instanceId", "runId", "status", "runtimeGraph", "humanDecisions", "nodeDetail",
                              "detailDigest", "bundleBase64", "workspaceRootDigest", "error"})
            v.as_object().erase(m);
        return fdn::json::to_compact(v);
    }();
    // Nested objects in front are left open on purpose of position: the reader stops at the fault
    // and does not reach the unbalanced rest. Two allowed names are worded as one or the other,
    // longer lists as one of. Null is refused for receipt and review but accepted for nodeDetail,
    // where a second mention is still a duplicate. As a count, 1e3 is floating point 1000.0 and is
    // refused.
    const Case cases[] = {
        {"capital Ok", doc(base, {}, "\"Ok\""), "unknown field `Ok`"},
        {"ok as string", doc(base, {"ok"}, "\"ok\":\"true\""),
         "invalid type: string \"true\", expected a boolean" + at_column(12)},
        {"commandId twice", doc(base, {"commandId"}, "\"commandId\":\"a\",\"commandId\""),
         "duplicate field `commandId`" + at_column(28)},
        {"nodeDetail null twice", doc(base, {"nodeDetail"}, "\"nodeDetail\":null,\"nodeDetail\""),
         "duplicate field `nodeDetail`" + at_column(31)},
        {"receipt null", doc(base, {"receipt"}, "\"receipt\":null"),
         "invalid type: null, expected struct AgentRuntimeReceipt" + at_column(15)},
        {"no authority, no receipt", no_auth, "missing field `authority`" + at_column(no_auth.size())},
        {"authority third member", doc(base, {"authority"}, "\"authority\":{\"id\":\"a\",\"verified\":true,\"x\""),
         "unknown field `x`, expected `id` or `verified`" + at_column(42)},
        {"authority verified as string", doc(base, {"authority"}, "\"authority\":{\"id\":\"a\",\"verified\":\"true\""),
         "invalid type: string \"true\", expected a boolean" + at_column(40)},
        {"receipt of four", doc(base, {"receipt"}, "\"receipt\":[\"a\",\"b\",\"c\",\"d\"]"),
         "invalid length 4, expected struct AgentRuntimeReceipt with 5 elements" + at_column(28)},
        {"receipt extra", doc(base, {"receipt"}, "\"receipt\":{\"extra\""),
         "unknown field `extra`, expected one of `schema`, `commandId`, `status`, `receiptDigest`, `observedAt`" +
             at_column(19)},
        {"review null", doc(base, {"nodeDetail"}, "\"nodeDetail\":{\"review\":null"),
         "invalid type: null, expected struct RuntimeNodeReviewSummary" + at_column(28)},
        {"detail fourteenth member", doc(base, {"nodeDetail"}, "\"nodeDetail\":{\"DurationMs\""),
         "unknown field `DurationMs`, expected one of " + detail_names + at_column(27)},
        {"fieldCount -1", doc(base, {"nodeDetail"}, "\"nodeDetail\":{\"inputs\":{\"available\":true,\"fieldCount\":-1"),
         "invalid value: integer `-1`, expected u64" + at_column(57)},
        {"fieldCount 1e3", doc(base, {"nodeDetail"}, "\"nodeDetail\":{\"outputs\":[true,1e3"),
         "invalid type: floating point `1000.0`, expected u64" + at_column(34)},
        {"value summary of one", doc(base, {"nodeDetail"}, "\"nodeDetail\":{\"inputs\":[true]"),
         "invalid length 1, expected struct RuntimeNodeValueSummary with 2 elements" + at_column(30)},
        {"artifact count twice", doc(base, {"nodeDetail"}, "\"nodeDetail\":{\"artifacts\":{\"count\":1,\"count\""),
         "duplicate field `count`" + at_column(45)},
        {"review of one", doc(base, {"nodeDetail"}, "\"nodeDetail\":{\"review\":[true]"),
         "invalid length 1, expected struct RuntimeNodeReviewSummary with 2 elements" + at_column(30)},
        {"error code 7", doc(base, {"nodeDetail"}, "\"nodeDetail\":{\"error\":{\"present\":true,\"code\":7"),
         "invalid type: integer `7`, expected a string" + at_column(47)},
        {"durationMs as string", doc(base, {"nodeDetail"}, "\"nodeDetail\":{\"durationMs\":\"12\""),
         "invalid type: string \"12\", expected a JSON number" + at_column(32)},
    };
    for (const auto& c : cases) {
        std::string got = text_of(decode_stored_runtime_envelope(c.text));
        // The expected text is compared as a prefix, which lets the capital Ok case leave out the
        // long list of names and the position.
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.what;
    }

    // In the object form a missing optional member reads the same as an absent one, with no error.
    auto minimal = decode_stored_runtime_envelope(only_required);
    ASSERT_TRUE(minimal) << minimal.error().text();
    EXPECT_FALSE(minimal->instance_id || minimal->runtime_graph || minimal->node_detail || minimal->error);
    // Written back: the four null-form members appear as null, the six others stay out.
    Writer w(Writer::Style::Compact);
    serialize_stored_runtime_envelope(w, *minimal);
    const std::string written = w.take();
    // The compact style writes no space after the colon, which the searched text relies on.
    for (const char* m : {"instanceId", "runId", "status", "runtimeGraph"})
        EXPECT_NE(written.find("\"" + std::string(m) + "\":null"), std::string::npos) << m;
    for (const char* m : {"humanDecisions", "nodeDetail", "detailDigest", "bundleBase64", "workspaceRootDigest"})
        EXPECT_EQ(written.find("\"" + std::string(m) + "\""), std::string::npos) << m;

    // Free members keep false, {} and [] as values; a detail duration keeps its number form.
    auto kept = decode_stored_runtime_envelope(
        doc(base, {"runtimeGraph", "error", "nodeDetail"},
            "\"runtimeGraph\":false,\"error\":{},\"nodeDetail\":{\"schemaVersion\":\"v\",\"runId\":\"r\",\"nodeId\":"
            "\"n\",\"title\":\"t\",\"type\":\"y\",\"status\":\"s\",\"durationMs\":-5,\"live\":true,\"inputs\":[true,0],"
            "\"outputs\":[false,18446744073709551615],\"artifacts\":[3],\"review\":{\"present\":false},\"error\":"
            "{\"present\":true,\"code\":null}}"));
    ASSERT_TRUE(kept) << kept.error().text();
    // The value false is still a graph. Testing it for truth instead of presence would lose it.
    EXPECT_EQ(kept->runtime_graph, Value(false));
    EXPECT_EQ(kept->error, Value::object());
    EXPECT_EQ(kept->node_detail->duration_ms, Value(-5));
    // The largest unsigned 64-bit count, given in the array form of the value summary. Array and
    // object forms may be mixed inside one node detail.
    EXPECT_EQ(kept->node_detail->outputs.field_count, 18446744073709551615ull);
    // The review object names no status, and the optional status stays empty instead of becoming
    // an empty string.
    EXPECT_FALSE(kept->node_detail->review.status.has_value());

    // The array form: 25 or 26 elements; shorter arrays name the first required element missing.
    const std::vector<std::string> order = {"ok",
                                            "replayed",
                                            "operation",
                                            "authority",
                                            "flowRef",
                                            "version",
                                            "planDigest",
                                            "execDigest",
                                            "bundleSha256",
                                            "appId",
                                            "instanceId",
                                            "runId",
                                            "status",
                                            "runtimeGraph",
                                            "graphDigest",
                                            "humanDecisions",
                                            "nodeDetail",
                                            "detailDigest",
                                            "receipt",
                                            "commandId",
                                            "receiptDigest",
                                            "observedAt",
                                            "bundleBase64",
                                            "workspaceRootDigest",
                                            "permissionDigest",
                                            "error"};
    EXPECT_TRUE(decode_stored_runtime_envelope(positional(base, order, 26)));
    auto twenty_five = decode_stored_runtime_envelope(positional(base, order, 25));
    ASSERT_TRUE(twenty_five) << twenty_five.error().text();
    // The error member is last and may be left out, so 25 elements read without it.
    EXPECT_FALSE(twenty_five->error.has_value());
    // With 24 elements permissionDigest at index 24 is missing. With 16, nodeDetail and
    // detailDigest at index 16 and 17 may be missing, so receipt at 18 is reported. With 10 the
    // first one missing is instanceId: the object form may leave it out, but the array form needs
    // its place filled, if just with null, so it is reported itself.
    for (auto [count, named] : {std::pair{24, 24}, std::pair{16, 18}, std::pair{10, 10}}) {
        const std::string text = positional(base, order, count);
        EXPECT_EQ(text_of(decode_stored_runtime_envelope(text)),
                  "invalid length " + std::to_string(named) +
                      ", expected struct AgentRuntimeEnvelope with 26 elements" + at_column(text.size()))
            << count;
    }
    std::string twenty_seven = positional(base, order, 26);
    twenty_seven.insert(twenty_seven.size() - 1, ",1");
    EXPECT_EQ(text_of(decode_stored_runtime_envelope(twenty_seven)).substr(0, 19), "trailing characters");
}

// Puts the rules of four smaller records into one table. They skip unknown members and refuse a
// repeated known one. Some members may be absent, and the second half checks how such a gap reads
// and, for the revocation and the receipt, how it is written back.
TEST(StoredRecords, ChallengeRevocationReceiptAndScopeRules) {
    const Value challenge = golden_value("challenge.json");
    const Value revocation = golden_value("revocation.json");
    const Value receipt = golden_value("receipt.json");
    const Value scope = *revocation.find("scope");
    struct Case {
        const char* what;
        std::function<std::string()> read;
        std::string expected;
    };
    // The helpers delay the read and hide which reader is used, so one table can mix four record
    // types. The inner lambda holds its own copy of the text, so the text is still there when the
    // loop calls it.
    auto c = [](std::string text) { return [text] { return text_of(deserialize_challenge_record(text)); }; };
    auto v = [](std::string text) { return [text] { return text_of(deserialize_revocation_record(text)); }; };
    auto r = [](std::string text) { return [text] { return text_of(deserialize_capability_receipt(text)); }; };
    auto s = [](std::string text) { return [text] { return text_of(deserialize_grant_scope_record(text)); }; };
    // Where two members are dropped, the message names the one that comes first in the order of
    // the record, here nonce before expiresAt.
    const std::string no_nonce = doc(challenge, {"nonce", "expiresAt"}, "");
    const std::string no_revoked_at = doc(revocation, {"revokedAt", "tenantId"}, "");
    // Not a refusal case: this receipt without an account id is read successfully further down.
    const std::string no_account = doc(receipt, {"accountId"}, "");
    const std::string no_receipt_id = doc(receipt, {"receiptId", "status"}, "");
    const std::string no_project = doc(scope, {"projectId", "toolHostId"}, "");
    // A null accountId is refused although a missing one reads, since the default covers absence
    // and not null. The response status is an unsigned 16-bit number with 65535 as its largest
    // value, so 65536 is an invalid value, while 200.0 is the wrong type. Both end at column 23: 1
    // for the brace, 17 for the name and colon, 5 for the number.
    const Case cases[] = {
        {"challenge nonce twice", c(doc(challenge, {"nonce"}, "\"nonce\":\"a\",\"nonce\"")),
         "duplicate field `nonce`" + at_column(20)},
        {"challenge consumedAt null twice", c(doc(challenge, {"consumedAt"}, "\"consumedAt\":null,\"consumedAt\"")),
         "duplicate field `consumedAt`" + at_column(31)},
        {"challenge without nonce and expiresAt", c(no_nonce), "missing field `nonce`" + at_column(no_nonce.size())},
        {"challenge issuedAt number", c(doc(challenge, {"issuedAt"}, "\"issuedAt\":5")),
         "invalid type: integer `5`, expected a string" + at_column(13)},
        {"challenge schema null", c(doc(challenge, {"schema"}, "\"schema\":null")),
         "invalid type: null, expected a string" + at_column(14)},
        {"challenge consumedAt number", c(doc(challenge, {"consumedAt"}, "\"consumedAt\":1")),
         "invalid type: integer `1`, expected a string" + at_column(15)},
        {"challenge null", c("null"), "invalid type: null, expected struct ChallengeRecord" + at_column(4)},
        {"revocation reason twice", v(doc(revocation, {"reason"}, "\"reason\":\"a\",\"reason\"")),
         "duplicate field `reason`" + at_column(22)},
        {"revocation scope null twice", v(doc(revocation, {"scope"}, "\"scope\":null,\"scope\"")),
         "duplicate field `scope`" + at_column(21)},
        {"revocation without revokedAt and tenantId", v(no_revoked_at),
         "missing field `revokedAt`" + at_column(no_revoked_at.size())},
        {"revocation reason number", v(doc(revocation, {"reason"}, "\"reason\":1")),
         "invalid type: integer `1`, expected a string" + at_column(11)},
        {"revocation scope text", v(doc(revocation, {"scope"}, "\"scope\":\"s\"")),
         "invalid type: string \"s\", expected struct GrantScopeRecord" + at_column(12)},
        {"receipt accountId null", r(doc(receipt, {"accountId"}, "\"accountId\":null")),
         "invalid type: null, expected a string" + at_column(17)},
        {"receipt without receiptId and status", r(no_receipt_id),
         "missing field `receiptId`" + at_column(no_receipt_id.size())},
        {"receipt status twice", r(doc(receipt, {"status"}, "\"status\":\"a\",\"status\"")),
         "duplicate field `status`" + at_column(22)},
        {"receipt epoch -1", r(doc(receipt, {"fencingEpoch"}, "\"fencingEpoch\":-1")),
         "invalid value: integer `-1`, expected u64" + at_column(18)},
        {"receipt epoch 1.0", r(doc(receipt, {"fencingEpoch"}, "\"fencingEpoch\":1.0")),
         "invalid type: floating point `1.0`, expected u64" + at_column(19)},
        {"receipt status 70000", r(doc(receipt, {"responseStatus"}, "\"responseStatus\":70000")),
         "invalid value: integer `70000`, expected u16" + at_column(23)},
        {"receipt status 65536", r(doc(receipt, {"responseStatus"}, "\"responseStatus\":65536")),
         "invalid value: integer `65536`, expected u16" + at_column(23)},
        {"receipt status 200.0", r(doc(receipt, {"responseStatus"}, "\"responseStatus\":200.0")),
         "invalid type: floating point `200.0`, expected u16" + at_column(23)},
        {"receipt only status", r("{\"status\":\"x\"}"), "missing field `schema`" + at_column(14)},
        {"receipt null", r("null"), "invalid type: null, expected struct CapabilityReceipt" + at_column(4)},
        {"scope accountId null", s(doc(scope, {"accountId"}, "\"accountId\":null")),
         "invalid type: null, expected a string" + at_column(17)},
        {"scope without projectId and toolHostId", s(no_project), "missing field `projectId`" + at_column(no_project.size())},
        {"scope tenantId twice", s(doc(scope, {"tenantId"}, "\"tenantId\":\"a\",\"tenantId\"")),
         "duplicate field `tenantId`" + at_column(26)},
    };
    // The reads run here and not while the table is built, so a failure is reported with the label
    // of its case.
    for (const auto& k : cases) EXPECT_EQ(k.read(), k.expected) << k.what;

    // What a file may leave out reads, and is written back in its fixed absent form.
    auto unconsumed = deserialize_challenge_record(doc(challenge, {"consumedAt", "receiptId"}, "\"extra\":[1,{}]"));
    ASSERT_TRUE(unconsumed) << unconsumed.error().text();
    // Equal to the sample, which leaves the consumed time and the receipt id unset; the unknown
    // extra has no effect.
    EXPECT_EQ(*unconsumed, samples::challenge());
    auto no_scope = deserialize_revocation_record(doc(revocation, {"scope"}, "\"scope\":null"));
    ASSERT_TRUE(no_scope) << no_scope.error().text();
    // A null scope is read as no scope, and the writer then leaves the member out.
    EXPECT_EQ(pretty([&](Writer& w) { serialize_revocation_record(w, *no_scope); }).find("scope"), std::string::npos);
    auto receipt_read = deserialize_capability_receipt(no_account);
    ASSERT_TRUE(receipt_read) << receipt_read.error().text();
    EXPECT_EQ(receipt_read->scope.account_id, "");
    // The receipt treats its account id differently from an absent scope: it is written even when
    // empty. The space after the colon comes from the indented style.
    EXPECT_NE(pretty([&](Writer& w) { serialize_capability_receipt(w, *receipt_read); }).find("\"accountId\": \"\""),
              std::string::npos);
    auto scope_read = deserialize_grant_scope_record(doc(scope, {"accountId"}, "\"note\":1"));
    ASSERT_TRUE(scope_read) << scope_read.error().text();
    // A grant scope without an account id reads with an empty one, by the same rule as the
    // receipt.
    EXPECT_EQ(scope_read->account_id, "");
    // 2^64 - 1 has to arrive exactly. A double cannot hold it, so the epoch must stay an integer
    // on its way through the reader.
    EXPECT_EQ(deserialize_capability_receipt(doc(receipt, {"fencingEpoch"}, "\"fencingEpoch\":18446744073709551615"))
                  ->fencing_epoch,
              18446744073709551615ull);
}

// Input given as bytes has its strings checked for valid UTF-8. For a well-formed document the two
// kinds of input have to give the same envelope.
TEST(StoredRecords, ByteInputRefusesInvalidUtf8WhereTextInputNeverSeesIt) {
    const Value base = *golden_value("tombstone_launch.json").find("envelope");
    // The byte FF does not occur in UTF-8, whatever stands next to it.
    const std::string bad = doc(base, {"commandId"}, "\"commandId\":\"a\xff\"");
    // 26 is the length of the message; the position is not compared.
    EXPECT_EQ(text_of(decode_stored_runtime_envelope(bad, Input::Bytes)).substr(0, 26), "invalid unicode code point");
    // C3 A9 is a complete two-byte character, so this differs from the refused document in the
    // bytes of one string.
    const std::string good = doc(base, {"commandId"}, "\"commandId\":\"a\xC3\xA9\"");
    auto bytes = decode_stored_runtime_envelope(good, Input::Bytes);
    auto text = decode_stored_runtime_envelope(good, Input::Text);
    // Both reads have to succeed before the results are dereferenced for the comparison.
    ASSERT_TRUE(bytes && text);
    EXPECT_EQ(*bytes, *text);
    // C3 opens a two-byte character, but the closing quote follows, so this covers a sequence that
    // is cut short. It goes through the node detail reader, which applies the same check when it
    // is called directly.
    EXPECT_EQ(text_of(decode_stored_node_detail("{\"runId\":\"\xc3\"}", Input::Bytes)).substr(0, 26),
              "invalid unicode code point");
}

}  // namespace
}  // namespace rediru::capability

namespace rediru::capability {
namespace {

// Reads the ceiling as a document of its own, without a record around it. Its object form takes
// the four members in varying order but needs them, and its array form takes exactly four lists.
TEST(StoredRecords, PermissionCeilingIsStrictInEveryForm) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // The last two array cases fail at the same column, 14, with different messages. After the
    // fourth list comes a comma at column 13: if another list follows, the reader reports trailing
    // characters, and if the closing bracket follows, a trailing comma.
    const Case cases[] = {
        {"any order", "{\"secrets\":[],\"workspace\":[\"w\"],\"network\":[],\"tools\":[\"t\"]}", "<read>"},
        {"four empty lists", "[[],[],[],[]]", "<read>"},
        {"fifth member", "{\"tools\":[],\"files\"",
         "unknown field `files`, expected one of `tools`, `network`, `workspace`, `secrets` at line 1 column 19"},
        {"tools twice", "{\"tools\":[],\"tools\"", "duplicate field `tools` at line 1 column 19"},
        {"tools null", "{\"tools\":null}", "invalid type: null, expected a sequence at line 1 column 13"},
        {"element not a string", "{\"tools\":[1]}", "invalid type: integer `1`, expected a string at line 1 column 11"},
        {"without secrets", "{\"tools\":[],\"network\":[],\"workspace\":[]}",
         "missing field `secrets` at line 1 column 40"},
        {"three lists", "[[],[],[]]",
         "invalid length 3, expected struct RuntimePermissionCeiling with 4 elements at line 1 column 10"},
        {"five lists", "[[],[],[],[],[]]", "trailing characters at line 1 column 14"},
        {"comma before bracket", "[[],[],[],[],]", "trailing comma at line 1 column 14"},
        {"text", "\"t\"", "invalid type: string \"t\", expected struct RuntimePermissionCeiling at line 1 column 3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of(deserialize_runtime_permission_ceiling(c.text)), c.expected) << c.what;
    // Reads the first case again to show that lists are placed by name. The text has secrets first
    // and tools last, yet t lands in the first list and w in the third.
    auto ordered = deserialize_runtime_permission_ceiling(cases[0].text);
    EXPECT_EQ(*ordered, (RuntimePermissionCeiling{{"t"}, {}, {"w"}, {}}));
}

// Each map turns a member name into its zero-based index in the list that its error message
// prints. An index that moves without its name would send a value to the wrong member.
TEST(StoredRecords, QueryAndReceiptMemberMaps) {
    // Both queries give 13 for different names. The snapshot list has runId there and
    // permissionDigest after it; the receipt list has no runId, so permissionDigest takes that
    // place.
    EXPECT_EQ(snapshot_query_field("runId").value(), 13u);
    EXPECT_EQ(receipt_query_field("permissionDigest").value(), 13u);
    EXPECT_EQ(agent_runtime_receipt_field("observedAt").value(), 4u);
    // The two queries are not interchangeable: operation belongs to the receipt query, and
    // commandId and runId to the snapshot query. The messages carry no line or column, since a map
    // is given a name and not a document.
    EXPECT_EQ(snapshot_query_field("operation").error().text,
              "unknown field `operation`, expected one of `schema`, `commandId`, `deviceId`, `workerNodeId`, "
              "`workspaceMountId`, `runtimeGeneration`, `flowRef`, `version`, `sourceDigest`, `planDigest`, "
              "`execDigest`, `bundleSha256`, `appId`, `runId`, `permissionDigest`");
    EXPECT_EQ(receipt_query_field("runId").error().text,
              "unknown field `runId`, expected one of `schema`, `operation`, `deviceId`, `workerNodeId`, "
              "`workspaceMountId`, `runtimeGeneration`, `flowRef`, `version`, `sourceDigest`, `planDigest`, "
              "`execDigest`, `bundleSha256`, `appId`, `permissionDigest`");
    EXPECT_EQ(agent_runtime_receipt_field("extra").error().text,
              "unknown field `extra`, expected one of `schema`, `commandId`, `status`, `receiptDigest`, `observedAt`");
}

}  // namespace
}  // namespace rediru::capability
