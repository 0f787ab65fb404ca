/*
 * Pins the behaviour of JSON record descriptions by example. Constant descriptions tie struct
 * members to JSON names, and the tests read bodies through them and compare one string: either the
 * record written back as compact text or the complete error text with its path, line and column.
 * Most tables share read_as, bound to a description by as. Further tests send the same
 * descriptions through parsed values, indented text and lookups by type, so a change in reading,
 * writing or message wording shows up as a string difference. The descriptions are constants at
 * namespace scope, which lets the bound readers hold references to them.
 */
#include <functional>

#include <gtest/gtest.h>

#include "foundation/json_record.hpp"

using namespace fdn::json;

namespace {

// ---- records of the request bodies ----------------------------------------------------------

struct RevokeRequest {
    std::string reason;
};
// The quoted record name is part of the contract, because type errors print it, as in "expected
// struct RevokeRequest". Strict makes an undeclared member an error instead of skipping it.
inline constexpr auto kRevokeRequest =
    record<RevokeRequest>("RevokeRequest", Strict, member<&RevokeRequest::reason>("reason"));

struct ChallengeRequest {
    std::string schema, audience, action, requestDigest, resourceDigest;
};
// The order of the members matters twice: the array form fills them by position, and the "expected
// one of" list in an unknown field message prints them in this order.
inline constexpr auto kChallengeRequest = record<ChallengeRequest>(
    "ChallengeRequest", Strict, member<&ChallengeRequest::schema>("schema"),
    member<&ChallengeRequest::audience>("audience"), member<&ChallengeRequest::action>("action"),
    member<&ChallengeRequest::requestDigest>("requestDigest"),
    member<&ChallengeRequest::resourceDigest>("resourceDigest"));

struct RuntimePermissionCeiling {
    std::vector<std::string> tools, network, workspace, secrets;
};
inline constexpr auto kCeiling = record<RuntimePermissionCeiling>(
    "RuntimePermissionCeiling", Strict, member<&RuntimePermissionCeiling::tools>("tools"),
    member<&RuntimePermissionCeiling::network>("network"), member<&RuntimePermissionCeiling::workspace>("workspace"),
    member<&RuntimePermissionCeiling::secrets>("secrets"));

struct PlanRequest {
    std::string schema;
    std::uint64_t runtimeGeneration = 0;
    RuntimePermissionCeiling permissionCeiling;
    // Free JSON: the member takes whatever value is there, null included, and its objects come
    // back with their names sorted. The body {"b":[1.50],"a":null} is written as
    // {"a":null,"b":[1.5]}.
    Value workflow;
};
// permissionCeiling is a struct of its own, so its member passes kCeiling along. Failures inside
// it then carry a joined path such as permissionCeiling.tools[1].
inline constexpr auto kPlanRequest = record<PlanRequest>(
    "PlanRequest", Strict, member<&PlanRequest::schema>("schema"),
    member<&PlanRequest::runtimeGeneration>("runtimeGeneration"),
    member<&PlanRequest::permissionCeiling>("permissionCeiling", kCeiling), member<&PlanRequest::workflow>("workflow"));

struct LaunchRequest {
    std::string schema;
    std::optional<std::string> origin;
    std::optional<std::string> expiresAt;
};
// The optionals are not marked defaulted, and the two forms treat that differently. In an object
// an absent origin reads as null, but the array form must still hold a slot for it: ["s"] fails
// with "invalid length 1, expected struct LaunchRequest with 3 elements".
inline constexpr auto kLaunchRequest =
    record<LaunchRequest>("LaunchRequest", Strict, member<&LaunchRequest::schema>("schema"),
                          member<&LaunchRequest::origin>("origin"), member<&LaunchRequest::expiresAt>("expiresAt"));

struct InstanceRequest {
    std::string schema;
    std::string commandId;
    std::optional<Value> humanDecision;
};
// A defaulted member may be absent from an object and also missing from the end of an array, so
// ["s"] is a complete InstanceRequest. The default covers absence and not null: "commandId":null
// is still a type error, because the member is a plain string.
inline constexpr auto kInstanceRequest = record<InstanceRequest>(
    "InstanceRequest", Strict, member<&InstanceRequest::schema>("schema"),
    member<&InstanceRequest::commandId>("commandId").defaulted(),
    member<&InstanceRequest::humanDecision>("humanDecision").defaulted());

struct MergeRequest {
    std::vector<std::string> leaseIds;
};
// Lenient skips undeclared members, even repeated ones, so "foo":1,"foo":2 passes. The skipped
// text must still be well-formed JSON.
inline constexpr auto kMergeRequest =
    record<MergeRequest>("MergeRequest", Lenient, member<&MergeRequest::leaseIds>("leaseIds"));

struct LeaseRequest {
    std::string mode;
    Value holder;
    std::optional<std::uint64_t> ttlMs;
};
// An absent holder becomes a null Value and an absent ttlMs an empty optional, and both are
// written as null. Since both trailing members are defaulted, ["rw"] is enough in the array form.
inline constexpr auto kLeaseRequest =
    record<LeaseRequest>("LeaseRequest", Lenient, member<&LeaseRequest::mode>("mode"),
                         member<&LeaseRequest::holder>("holder").defaulted(),
                         member<&LeaseRequest::ttlMs>("ttlMs").defaulted());

// ---- records the service keeps --------------------------------------------------------------

struct ValueSummary {
    bool available = false;
    std::uint64_t fieldCount = 0;
};
// The record name differs from the struct name here. Messages use the quoted one, so length errors
// say "struct RuntimeNodeValueSummary" whatever the C++ type is called.
inline constexpr auto kValueSummary =
    record<ValueSummary>("RuntimeNodeValueSummary", Strict, member<&ValueSummary::available>("available"),
                         member<&ValueSummary::fieldCount>("fieldCount"));

struct ReviewSummary {
    bool present = false;
    std::optional<std::string> status;
};
inline constexpr auto kReviewSummary = record<ReviewSummary>(
    "RuntimeNodeReviewSummary", Strict, member<&ReviewSummary::present>("present"),
    member<&ReviewSummary::status>("status"));

struct NodeDetail {
    std::string runId;
    std::optional<Value> durationMs;
    bool live = false;
    ValueSummary inputs;
    ReviewSummary review;
};
// The json_number mark narrows a free Value to numbers while keeping the kind that was read: 1500
// is written back as 1500 and 1500.0 as 1500.0, but "1500" is refused with "expected a JSON
// number". Null and absence both leave the optional empty.
inline constexpr auto kNodeDetail = record<NodeDetail>(
    "RuntimeNodeDetail", Strict, member<&NodeDetail::runId>("runId"),
    member<&NodeDetail::durationMs>("durationMs").json_number(), member<&NodeDetail::live>("live"),
    member<&NodeDetail::inputs>("inputs", kValueSummary), member<&NodeDetail::review>("review", kReviewSummary));

struct GrantScope {
    std::string tenantId;
};
inline constexpr auto kGrantScope = record<GrantScope>("GrantScopeRecord", Lenient, member<&GrantScope::tenantId>("tenantId"));

struct Revocation {
    std::string grantId;
    std::optional<std::uint16_t> responseStatus;
    std::optional<GrantScope> scope;
};
// The two optionals are written differently when empty. responseStatus appears as null, while
// scope vanishes from the output because of omit_when_absent. Adding or removing that mark changes
// the stored text.
inline constexpr auto kRevocation = record<Revocation>(
    "RevocationRecord", Lenient, member<&Revocation::grantId>("grantId"),
    member<&Revocation::responseStatus>("responseStatus"),
    member<&Revocation::scope>("scope", kGrantScope).omit_when_absent());

struct StoredPlan {
    std::string schema;
    std::string planCommandId;
    std::optional<Value> runtimeGraph;
    std::optional<std::string> runId;
    std::string updatedAt;
};
// Three defaulted members stand between two required ones. An array that stops early can fill the
// middle but not the end: ["s"] takes position 0, defaults positions 1 to 3, and then fails at
// position 4, hence "invalid length 4" for a list of one element.
inline constexpr auto kStoredPlan = record<StoredPlan>(
    "RuntimePlanRecord", Lenient, member<&StoredPlan::schema>("schema"),
    member<&StoredPlan::planCommandId>("planCommandId").defaulted(),
    member<&StoredPlan::runtimeGraph>("runtimeGraph").defaulted().omit_when_absent(),
    member<&StoredPlan::runId>("runId").defaulted().omit_when_absent(), member<&StoredPlan::updatedAt>("updatedAt"));

// Both maps are std::map, so the keys are written in sorted order however they were inserted. The
// plans are a vector and keep their order.
struct AuthorityState {
    std::string schema;
    std::map<std::string, Revocation> revokedGrants;
    std::map<std::string, std::uint64_t> claimEpochs;
    std::vector<StoredPlan> plans;
};
// The description passed with revokedGrants applies to each value of the map, and the one passed
// with plans to each element of the list. The containers themselves need no description.
inline constexpr auto kAuthorityState = record<AuthorityState>(
    "PersistedAuthorityState", Lenient, member<&AuthorityState::schema>("schema"),
    member<&AuthorityState::revokedGrants>("revokedGrants", kRevocation),
    member<&AuthorityState::claimEpochs>("claimEpochs"), member<&AuthorityState::plans>("plans", kStoredPlan));

// Reads `body` as the record and gives "ok <compact text of the record>" or "error: <text>".
template <class T, std::size_t N>
std::string read_as(const Record<T, N>& rec, std::string_view body, ReadOptions opts = {}) {
    auto r = read_record(body, rec, opts);
    if (!r) return "error: " + r.error().text();
    // The text is written from the filled struct and is not an echo of the body, so defaults,
    // member order and normalised spacing become visible. Reading {"schema":"s"} as a
    // LaunchRequest gives "ok " followed by schema, origin and expiresAt, the last two null.
    return "ok " + record_to_compact(rec, *r);
}

// One table row. The std::function hides the record type and member count, which are template
// arguments of Record, so rows for different descriptions can share one array.
struct ReadCase {
    std::function<std::string(std::string_view)> read;
    std::string body;
    // The complete string that read returns, including the "ok " or "error: " prefix. Nothing is
    // matched loosely, so a changed word or column fails the row.
    std::string expected;
};

// Binds a description to read_as with the default options. The lambda keeps a reference to rec, so
// the description must outlive the returned function. Passing a temporary record here would leave
// it dangling.
template <class T, std::size_t N>
std::function<std::string(std::string_view)> as(const Record<T, N>& rec) {
    return [&rec](std::string_view body) { return read_as(rec, body); };
}

// The reader reports the first failure it meets while going through the text, and absent members
// are noticed only at the closing brace. That is why short bodies such as {"runtimeGeneration":-1}
// can test one member: the bad number is reported before the missing schema is.
TEST(JsonRecord, ReadingContract) {
    // Columns count from 1 and mark how far the reader got. A scalar of the wrong type is reported
    // at its last byte: in {"reason":null} the null fills columns 11 to 14 and the error says 14.
    // A missing field points at the closing brace, and empty input gives column 0. Duplicate and
    // unknown names are reported after the key and the blanks that follow it, so a space before
    // the colon moves 22 to 23.
    const auto revoke = as(kRevokeRequest);
    // A list or object where a string is expected is refused before its bracket is consumed, so
    // the column is that of the byte before. In {"schema":[1]} the bracket is at column 11 and the
    // error says column 10.
    const auto challenge = as(kChallengeRequest);
    // An integer outside the range and a number of the wrong kind get different messages. -1 is an
    // "invalid value", whereas 18446744073709551616, one more than a u64 holds, has already become
    // a floating point number and is an "invalid type". So are 1.0, 1e3 and -0, although the first
    // two are whole numbers.
    const auto plan = as(kPlanRequest);
    // A member counts as seen even when its value was null, so "origin":null followed by
    // "origin":"x" is a duplicate. The empty string is a value in its own right and is not turned
    // into null.
    const auto launch = as(kLaunchRequest);
    // humanDecision is an optional around a free Value, and a JSON null leaves the optional empty
    // instead of storing a null Value. The output is the same for null and for an absent member.
    const auto instance = as(kInstanceRequest);
    // The rows with undeclared members show that skipping still checks the grammar and the number
    // range: 1e308 fits in a double and passes, while 1e400 fails with "number out of range" under
    // the path of the skipped member.
    const auto merge = as(kMergeRequest);
    // The holder row with tru shows how a path grows through free JSON: member names are joined
    // with dots and list positions stand in brackets, giving holder.a[1].b.
    const auto lease = as(kLeaseRequest);
    const ReadCase cases[] = {
        // object and array forms
        {revoke, R"({"reason":"x"})", R"(ok {"reason":"x"})"},
        {revoke, R"( { "reason" : "x" } )", R"(ok {"reason":"x"})"},
        {revoke, R"(["r"])", R"(ok {"reason":"r"})"},
        {revoke, R"({"\u0072eason":"x"})", R"(ok {"reason":"x"})"},
        {revoke, "{}", "error: missing field `reason` at line 1 column 2"},
        {revoke, "{\n}", "error: missing field `reason` at line 2 column 1"},
        {revoke, R"({"reason":"x","reason":"y"})", "error: duplicate field `reason` at line 1 column 22"},
        {revoke, R"({"reason":"x","reason" :"y"})", "error: duplicate field `reason` at line 1 column 23"},
        {revoke, R"({"foo":1})", "error: foo: unknown field `foo`, expected `reason` at line 1 column 6"},
        {revoke, R"({"foo" :[})", "error: foo: unknown field `foo`, expected `reason` at line 1 column 7"},
        {revoke, R"({"Reason":"x"})", "error: Reason: unknown field `Reason`, expected `reason` at line 1 column 9"},
        {revoke, "[]", "error: invalid length 0, expected struct RevokeRequest with 1 element at line 1 column 2"},
        {revoke, R"(["r","s"])", "error: trailing characters at line 1 column 6"},
        {revoke, R"(["r",])", "error: trailing comma at line 1 column 6"},
        {revoke, R"(["r")", "error: EOF while parsing a list at line 1 column 4"},
        {revoke, R"({"reason":"x",})", "error: trailing comma at line 1 column 15"},
        {revoke, R"({"reason":"x" "a"})", "error: expected `,` or `}` at line 1 column 15"},
        {revoke, R"({"reason" "x"})", "error: expected `:` at line 1 column 11"},
        {revoke, R"({"reason":5})", "error: reason: invalid type: integer `5`, expected a string at line 1 column 11"},
        {revoke, R"({"reason":null})", "error: reason: invalid type: null, expected a string at line 1 column 14"},
        {revoke, R"([5])", "error: [0]: invalid type: integer `5`, expected a string at line 1 column 2"},
        {revoke, "null", "error: invalid type: null, expected struct RevokeRequest at line 1 column 4"},
        {revoke, R"("x")", "error: invalid type: string \"x\", expected struct RevokeRequest at line 1 column 3"},
        {revoke, "", "error: EOF while parsing a value at line 1 column 0"},
        {revoke, "{", "error: EOF while parsing an object at line 1 column 1"},
        {revoke, "{\n", "error: EOF while parsing an object at line 2 column 0"},
        {revoke, "x", "error: expected value at line 1 column 1"},
        {revoke, R"({"reason":"x"} x)", "error: trailing characters at line 1 column 16"},
        {revoke, R"({1:2})", "error: key must be a string at line 1 column 2"},
        {challenge, R"({"schema":[1]})", "error: schema: invalid type: sequence, expected a string at line 1 column 10"},
        {challenge, R"({"schema":{}})", "error: schema: invalid type: map, expected a string at line 1 column 10"},
        {challenge, R"({"x":1})",
         "error: x: unknown field `x`, expected one of `schema`, `audience`, `action`, `requestDigest`, "
         "`resourceDigest` at line 1 column 4"},
        {merge, R"({"leaseIds":[],"foo":{"a":[1,2]}})", R"(ok {"leaseIds":[]})"},
        {merge, R"({"leaseIds":["a","a"],"foo":1,"foo":2})", R"(ok {"leaseIds":["a","a"]})"},
        {merge, R"({"leaseIds":[],"foo":[1,}})", "error: foo: expected value at line 1 column 25"},
        {merge, R"({"leaseIds":[],"foo":[1e308,{"a":-1e308}]})", R"(ok {"leaseIds":[]})"},
        {merge, R"({"leaseIds":[],"foo":[1e400,{"a":-1e400}]})", "error: foo: number out of range at line 1 column 27"},
        {merge, R"({"leaseIds":[],"foo":[1e308,}})", "error: foo: expected value at line 1 column 29"},
        {merge, R"({"leaseIds":[],"foo" 1})", "error: expected `:` at line 1 column 22"},
        {merge, R"({"leaseIds":"a"})", "error: leaseIds: invalid type: string \"a\", expected a sequence at line 1 column 15"},
        {merge, R"({"leaseIds":["a",1]})", "error: leaseIds[1]: invalid type: integer `1`, expected a string at line 1 column 18"},
        {merge, R"({"leaseIds":["a",]})", "error: leaseIds: trailing comma at line 1 column 18"},
        {merge, R"({"leaseIds":["a" "b"]})", "error: leaseIds: expected `,` or `]` at line 1 column 18"},
        {lease, R"({"mode":"rw"})", R"(ok {"mode":"rw","holder":null,"ttlMs":null})"},
        {lease, R"(["rw"])", R"(ok {"mode":"rw","holder":null,"ttlMs":null})"},
        {lease, R"(["rw",{"b":1,"a":2},5])", R"(ok {"mode":"rw","holder":{"a":2,"b":1},"ttlMs":5})"},
        {lease, R"({"mode":"rw","ttlMs":null})", R"(ok {"mode":"rw","holder":null,"ttlMs":null})"},
        {lease, R"({"mode":"rw","ttlMs":-1})", "error: ttlMs: invalid value: integer `-1`, expected u64 at line 1 column 23"},
        {lease, R"({"mode":"rw","holder":{"a":[1,{"b":tru}]}})", "error: holder.a[1].b: expected ident at line 1 column 39"},
        // optional and defaulted members
        {launch, R"({"schema":"s"})", R"(ok {"schema":"s","origin":null,"expiresAt":null})"},
        {launch, R"({"schema":"s","origin":null})", R"(ok {"schema":"s","origin":null,"expiresAt":null})"},
        {launch, R"({"schema":"s","origin":""})", R"(ok {"schema":"s","origin":"","expiresAt":null})"},
        {launch, R"(["s",null,"t"])", R"(ok {"schema":"s","origin":null,"expiresAt":"t"})"},
        {launch, R"(["s"])", "error: invalid length 1, expected struct LaunchRequest with 3 elements at line 1 column 5"},
        {launch, R"({"schema":"s","origin":null,"origin":"x"})", "error: duplicate field `origin` at line 1 column 36"},
        {launch, R"({"schema":"s","origin":nul})", "error: origin: expected ident at line 1 column 27"},
        {launch, R"({"schema":"s","origin":nu)", "error: origin: EOF while parsing a value at line 1 column 25"},
        {launch, R"({"schema":"s","expiresAt":5})",
         "error: expiresAt: invalid type: integer `5`, expected a string at line 1 column 27"},
        {instance, R"({"schema":"s"})", R"(ok {"schema":"s","commandId":"","humanDecision":null})"},
        {instance, R"({"schema":"s","humanDecision":null})", R"(ok {"schema":"s","commandId":"","humanDecision":null})"},
        {instance, R"({"schema":"s","humanDecision":{"ok":true}})",
         R"(ok {"schema":"s","commandId":"","humanDecision":{"ok":true}})"},
        {instance, R"(["s"])", R"(ok {"schema":"s","commandId":"","humanDecision":null})"},
        {instance, R"({"schema":"s","commandId":null})",
         "error: commandId: invalid type: null, expected a string at line 1 column 30"},
        // unsigned integers
        {plan, R"({"runtimeGeneration":-1})",
         "error: runtimeGeneration: invalid value: integer `-1`, expected u64 at line 1 column 23"},
        {plan, R"({"runtimeGeneration":18446744073709551616})",
         "error: runtimeGeneration: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 41"},
        {plan, R"({"runtimeGeneration":1.0})",
         "error: runtimeGeneration: invalid type: floating point `1.0`, expected u64 at line 1 column 24"},
        {plan, R"({"runtimeGeneration":1e3})",
         "error: runtimeGeneration: invalid type: floating point `1000.0`, expected u64 at line 1 column 24"},
        {plan, R"({"runtimeGeneration":-0})",
         "error: runtimeGeneration: invalid type: floating point `-0.0`, expected u64 at line 1 column 23"},
        {plan, R"({"runtimeGeneration":"1"})",
         "error: runtimeGeneration: invalid type: string \"1\", expected u64 at line 1 column 24"},
        {plan, R"({"runtimeGeneration":01})", "error: runtimeGeneration: invalid number at line 1 column 23"},
        {plan, R"({"runtimeGeneration":true})",
         "error: runtimeGeneration: invalid type: boolean `true`, expected u64 at line 1 column 25"},
        // nested record paths
        {plan, R"({"permissionCeiling":{"tools":["a",1]}})",
         "error: permissionCeiling.tools[1]: invalid type: integer `1`, expected a string at line 1 column 36"},
        {plan, R"({"permissionCeiling":{"tools":[],"network":[],"workspace":[]}})",
         "error: permissionCeiling: missing field `secrets` at line 1 column 61"},
        {plan, R"({"permissionCeiling":{"extra":1}})",
         "error: permissionCeiling.extra: unknown field `extra`, expected one of `tools`, `network`, `workspace`, "
         "`secrets` at line 1 column 29"},
        {plan, R"({"permissionCeiling":[[],[],[]]})",
         "error: permissionCeiling: invalid length 3, expected struct RuntimePermissionCeiling with 4 elements at line 1 column 31"},
        {plan, R"({"permissionCeiling":null})",
         "error: permissionCeiling: invalid type: null, expected struct RuntimePermissionCeiling at line 1 column 25"},
        {plan, R"({"permissionCeiling":{"tools":[] "x"}})",
         "error: permissionCeiling.?: expected `,` or `}` at line 1 column 34"},
        {plan, R"({"permissionCeiling":{"tools" []}})", "error: permissionCeiling: expected `:` at line 1 column 31"},
        {plan, R"(["s",1,[[],[1]]])",
         "error: [2][1][0]: invalid type: integer `1`, expected a string at line 1 column 13"},
        {plan, R"(["s",1,{"tools":[1]}])",
         "error: [2].tools[0]: invalid type: integer `1`, expected a string at line 1 column 18"},
        {plan, R"({"schema":"s","runtimeGeneration":7,"permissionCeiling":[["t"],[],[],["k"]],"workflow":{"b":[1.50],"a":null}})",
         R"(ok {"schema":"s","runtimeGeneration":7,"permissionCeiling":{"tools":["t"],"network":[],"workspace":[],"secrets":["k"]},"workflow":{"a":null,"b":[1.5]}})"},
        {plan, R"(["s",0,[[],[],[],[]],null])",
         R"(ok {"schema":"s","runtimeGeneration":0,"permissionCeiling":{"tools":[],"network":[],"workspace":[],"secrets":[]},"workflow":null})"},
        {plan, R"({"workflow":{"a":1,}})", "error: workflow.?: trailing comma at line 1 column 20"},
        {plan, R"({"workflow":[1e400]})", "error: workflow[0]: number out of range at line 1 column 18"},
        {plan, R"({"workflow":[1,2)", "error: workflow: EOF while parsing a list at line 1 column 16"},
        {plan, "{\"workflow\":\"\xff\"}", "error: workflow: invalid unicode code point at line 1 column 15"},
    };
    // The body is added to the failure output because the rows have no names, and the two strings
    // alone would not always tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.body;
}

TEST(JsonRecord, SkippedMembersFailWithTheTextsOfTheValueReader) {
    // The same broken value, once read as a declared free JSON member and once skipped as an
    // undeclared member of a lenient record: the same message at the same place. A skipped value's
    // failure names the skipped member only; the value reader adds the element or member inside it.
    struct Row {
        std::string rest;  // the body after {"workflow":
        // The path expected when the value is read as the declared workflow member. It is longer
        // than the plain member name only where the reader was inside an element or member, or
        // looking for a key.
        std::string free_path;
        // The message and position common to both ways of reading. The path is kept apart because
        // it is the one thing that may differ.
        std::string failure;
    };
    const Row rows[] = {
        {"[1,]}", "workflow", "trailing comma at line 1 column 16"},
        {"[1,\n]}", "workflow", "trailing comma at line 2 column 1"},
        {R"({"a":1,}})", "workflow.?", "trailing comma at line 1 column 20"},
        {"[1,", "workflow", "EOF while parsing a value at line 1 column 15"},
        {R"({"a":1,)", "workflow.?", "EOF while parsing a value at line 1 column 19"},
        {"[1", "workflow", "EOF while parsing a list at line 1 column 14"},
        {R"({"a":1)", "workflow.?", "EOF while parsing an object at line 1 column 18"},
        {R"({"a")", "workflow", "EOF while parsing an object at line 1 column 16"},
        {R"({"a" 1}})", "workflow", "expected `:` at line 1 column 18"},
        {"{1:2}}", "workflow.?", "key must be a string at line 1 column 14"},
        {"[1 2]}", "workflow", "expected `,` or `]` at line 1 column 16"},
        {R"({"a":1 "b":2}})", "workflow.?", "expected `,` or `}` at line 1 column 20"},
        {"[1,}}", "workflow[1]", "expected value at line 1 column 16"},
        {"[tru]}", "workflow[0]", "expected ident at line 1 column 17"},
        {"[01]}", "workflow[0]", "invalid number at line 1 column 15"},
        {"[1e999]}", "workflow[0]", "number out of range at line 1 column 18"},
        {R"({"a":[-1e999]}})", "workflow.a[0]", "number out of range at line 1 column 24"},
        {R"(["\x"]})", "workflow[0]", "invalid escape at line 1 column 16"},
        {R"(["\u12"]})", "workflow[0]", "invalid escape at line 1 column 20"},
        {"\"a\x01\"}", "workflow", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
        {R"("abc)", "workflow", "EOF while parsing a string at line 1 column 16"},
    };
    // Both input modes must give identical texts, so each row runs four times in effect: two
    // modes, each with the declared and the skipped reading.
    for (Input input : {Input::Text, Input::Bytes}) {
        for (const auto& row : rows) {
            // The prefix is 12 characters long, so the value starts at column 13, and the columns
            // in the table count from there. For "[1,]}" the closing bracket is the fourth
            // character and is reported at column 16. Changing the prefix would shift the columns
            // of failures on the first line.
            const std::string body = R"({"workflow":)" + row.rest;
            // The body lacks the other members of PlanRequest, which does no harm: the broken
            // value ends the read before the closing brace, where absent members would be
            // reported.
            EXPECT_EQ(read_as(kPlanRequest, body, {.input = input}), "error: " + row.free_path + ": " + row.failure) << body;
            // MergeRequest does not declare workflow, so the same bytes go through the skipping
            // code. The path stays at "workflow" however deep the failure lies.
            EXPECT_EQ(read_as(kMergeRequest, body, {.input = input}), "error: workflow: " + row.failure) << body;
        }
        // Skipping neither decodes strings nor checks their UTF-8, and uses no nesting budget.
        for (const char* rest : {R"(["\udc00"]})", "[\"\xff\"]}"}) {
            const std::string body = R"({"leaseIds":[],"workflow":)" + std::string(rest);
            EXPECT_EQ(read_as(kMergeRequest, body, {.input = input}), R"(ok {"leaseIds":[]})") << body;
        }
    }
}

TEST(JsonRecord, ErrorClasses) {
    // Calls error() without first testing for success, so a body handed to this helper must be one
    // that fails to read.
    auto cls = [](std::string_view body) { return read_record(body, kRevokeRequest).error().cls; };
    // Data means that the JSON was readable but does not fit the record: a missing member, an
    // unknown member or a value of the wrong type.
    EXPECT_EQ(cls("{}"), ErrorClass::Data);
    EXPECT_EQ(cls(R"({"x":1})"), ErrorClass::Data);
    EXPECT_EQ(cls("5"), ErrorClass::Data);
    // Input that ends too early has its own class, so a caller can tell a cut-off body from a
    // malformed one.
    EXPECT_EQ(cls("{"), ErrorClass::Eof);
    // The body is well-formed JSON, yet the class is Syntax and not Data, because the second
    // element is reported as trailing characters.
    EXPECT_EQ(cls(R"(["a","b"])"), ErrorClass::Syntax);
    EXPECT_EQ(cls(R"({"reason":"\q"})"), ErrorClass::Syntax);
}

TEST(JsonRecord, BodyReaderStopsAtTheRecordEnd) {
    ReadOptions body;
    // With whole_document off, reading ends at the closing brace of the record and what follows is
    // not looked at. By default the same tail would be a trailing characters error.
    body.whole_document = false;
    EXPECT_EQ(read_as(kRevokeRequest, R"({"reason":"x"} not json)", body), R"(ok {"reason":"x"})");
    ReadOptions stored;
    // Turning member_paths off removes the leading "reason: " and nothing else. The message, line
    // and column stay as they are in the row for the same body in ReadingContract.
    stored.member_paths = false;
    EXPECT_EQ(read_as(kRevokeRequest, R"({"reason":5})", stored),
              "error: invalid type: integer `5`, expected a string at line 1 column 11");
}

TEST(JsonRecord, NestingBudget) {
    // Builds a valid body whose deepest point is the given level. The outer object takes one
    // level, so the workflow value gets levels - 1 nested lists: 126 for nested(127) and 127 for
    // nested(128).
    auto nested = [](int levels) {
        // The record's own object is the first level.
        return R"({"schema":"s","runtimeGeneration":1,"permissionCeiling":[[],[],[],[]],"workflow":)" +
               std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    // The last depth that is accepted. Only the prefix is compared, since the rest would be a long
    // echo of brackets.
    EXPECT_EQ(read_as(kPlanRequest, nested(127)).substr(0, 3), "ok ");
    // The list at level 128 is the one refused. It is the 127th bracket of the workflow value, so
    // its path holds 126 positions: three in the literal and 123 from the loop. The text before
    // the brackets is 81 characters long, and 81 + 127 gives column 208.
    EXPECT_EQ(read_as(kPlanRequest, nested(128)), "error: workflow[0][0][0]" + [] {
        std::string s;
        for (int i = 0; i < 123; ++i) s += "[0]";
        return s;
    }() + ": recursion limit exceeded at line 1 column 208");
    // Skipped values do not count and may nest to any depth.
    std::string deep = R"({"leaseIds":[],"foo":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(read_as(kMergeRequest, deep), R"(ok {"leaseIds":[]})");
}

TEST(JsonRecord, NullableMembersAndNestedRecords) {
    // The nested summaries follow the same rules as a record on its own. In the object form review
    // may leave out its optional status, but [true] is too short for inputs, whose two members are
    // both required. A null is refused for review because the member itself is not optional. An
    // unknown name is reported before its value is read, so the broken list after "DurationMs"
    // goes unnoticed.
    const auto detail = as(kNodeDetail);
    const ReadCase cases[] = {
        {detail, R"({"runId":"r","live":true,"inputs":{"available":true,"fieldCount":2},"review":{"present":false}})",
         R"(ok {"runId":"r","durationMs":null,"live":true,"inputs":{"available":true,"fieldCount":2},"review":{"present":false,"status":null}})"},
        {detail, R"({"runId":"r","durationMs":1500,"live":false,"inputs":[true,0],"review":[true,"ok"]})",
         R"(ok {"runId":"r","durationMs":1500,"live":false,"inputs":{"available":true,"fieldCount":0},"review":{"present":true,"status":"ok"}})"},
        {detail, R"(["r",1500.0,false,[true,0],[true,null]])",
         R"(ok {"runId":"r","durationMs":1500.0,"live":false,"inputs":{"available":true,"fieldCount":0},"review":{"present":true,"status":null}})"},
        {detail, R"(["r",-3,false,[true,0],[true,null]])",
         R"(ok {"runId":"r","durationMs":-3,"live":false,"inputs":{"available":true,"fieldCount":0},"review":{"present":true,"status":null}})"},
        {detail, R"({"durationMs":"1500"})", "error: durationMs: invalid type: string \"1500\", expected a JSON number at line 1 column 20"},
        {detail, R"({"live":"true"})", "error: live: invalid type: string \"true\", expected a boolean at line 1 column 14"},
        {detail, R"({"DurationMs":[})",
         "error: DurationMs: unknown field `DurationMs`, expected one of `runId`, `durationMs`, `live`, `inputs`, "
         "`review` at line 1 column 13"},
        {detail, R"({"inputs":{"available":true,"fieldCount":-1}})",
         "error: inputs.fieldCount: invalid value: integer `-1`, expected u64 at line 1 column 43"},
        {detail, R"({"review":{}})", "error: review: missing field `present` at line 1 column 12"},
        {detail, R"({"review":null})", "error: review: invalid type: null, expected struct RuntimeNodeReviewSummary at line 1 column 14"},
        {detail, R"({"inputs":[true]})",
         "error: inputs: invalid length 1, expected struct RuntimeNodeValueSummary with 2 elements at line 1 column 16"},
        {detail, R"(["r",null,true,[true,1],[false,null],1])", "error: trailing characters at line 1 column 38"},
        {detail, R"(["r",nil])", "error: [1]: expected ident at line 1 column 7"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.body;
}

TEST(JsonRecord, StoredRecordsPositionalDefaultsAndRoundTrip) {
    // Repeated names are treated differently at the two levels. A declared member given twice is
    // an error, even if the first value was null, while inside the free runtimeGraph the last one
    // wins: {"b":1,"a":2,"a":3} keeps a as 3. "Schema" with a capital is skipped as an undeclared
    // member, which leaves schema missing.
    const auto stored = as(kStoredPlan);
    const ReadCase cases[] = {
        {stored, R"({"schema":"s","updatedAt":"t"})", R"(ok {"schema":"s","planCommandId":"","updatedAt":"t"})"},
        {stored, R"({"schema":"s","runId":null,"runId":"x","updatedAt":"t"})", "error: duplicate field `runId` at line 1 column 34"},
        {stored, R"({"schema":"s","planCommandId":null,"updatedAt":"t"})",
         "error: planCommandId: invalid type: null, expected a string at line 1 column 34"},
        {stored, R"({"Schema":1,"updatedAt":"t"})", "error: missing field `schema` at line 1 column 28"},
        {stored, R"(["s"])", "error: invalid length 4, expected struct RuntimePlanRecord with 5 elements at line 1 column 5"},
        {stored, R"(["s","c",{"b":1,"a":2,"a":3},"r","t"])",
         R"(ok {"schema":"s","planCommandId":"c","runtimeGraph":{"a":3,"b":1},"runId":"r","updatedAt":"t"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.body;

    AuthorityState state;
    state.schema = "state.v1";
    // Entries are inserted out of order here and in revokedGrants, so that the expected text
    // proves the sorted output.
    state.claimEpochs = {{"b", 2}, {"a", 1}};
    // g2 and g1 are mirror cases. g2 has no status but a scope, so it is written with
    // "responseStatus": null and its scope. g1 has a status and no scope, and the scope line is
    // missing altogether.
    state.revokedGrants["g2"] = Revocation{"g2", std::nullopt, GrantScope{"t"}};
    state.revokedGrants["g1"] = Revocation{"g1", std::uint16_t{200}, std::nullopt};
    // The empty planCommandId is still written as "", since defaulted affects reading and not
    // writing. The number 1e20 comes out as 1e+20, and the object names are sorted.
    state.plans.push_back(StoredPlan{"p.v1", "", Value(Object{{"z", Value(1)}, {"a", Value(1e20)}}), "run", "now"});
    // Both optionals marked omit_when_absent are empty, so this plan is written with three members
    // while the one before it has five.
    state.plans.push_back(StoredPlan{"p.v1", "cmd", std::nullopt, std::nullopt, "now"});
    std::string text = record_to_indented(kAuthorityState, state);
    // Compared as a whole because the layout is part of the contract: two spaces for each level,
    // one space after a colon and no newline after the last brace.
    EXPECT_EQ(text,
              "{\n"
              "  \"schema\": \"state.v1\",\n"
              "  \"revokedGrants\": {\n"
              "    \"g1\": {\n"
              "      \"grantId\": \"g1\",\n"
              "      \"responseStatus\": 200\n"
              "    },\n"
              "    \"g2\": {\n"
              "      \"grantId\": \"g2\",\n"
              "      \"responseStatus\": null,\n"
              "      \"scope\": {\n"
              "        \"tenantId\": \"t\"\n"
              "      }\n"
              "    }\n"
              "  },\n"
              "  \"claimEpochs\": {\n"
              "    \"a\": 1,\n"
              "    \"b\": 2\n"
              "  },\n"
              "  \"plans\": [\n"
              "    {\n"
              "      \"schema\": \"p.v1\",\n"
              "      \"planCommandId\": \"\",\n"
              "      \"runtimeGraph\": {\n"
              "        \"a\": 1e+20,\n"
              "        \"z\": 1\n"
              "      },\n"
              "      \"runId\": \"run\",\n"
              "      \"updatedAt\": \"now\"\n"
              "    },\n"
              "    {\n"
              "      \"schema\": \"p.v1\",\n"
              "      \"planCommandId\": \"cmd\",\n"
              "      \"updatedAt\": \"now\"\n"
              "    }\n"
              "  ]\n"
              "}");
    ReadOptions opts;
    opts.input = Input::Text;
    opts.member_paths = false;
    auto back = read_record(text, kAuthorityState, opts);
    // Must be an ASSERT: the lines below dereference the result, which holds no record if the read
    // failed.
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // Comparing the rewritten text proves that the omitted members came back as absent and the
    // null one as empty. If either had changed its state, the text would differ.
    EXPECT_EQ(record_to_indented(kAuthorityState, *back), text);
    EXPECT_EQ(record_to_compact(kAuthorityState, *back), record_to_compact(kAuthorityState, state));
    // The same round trip without text in between: the record becomes a Value tree and is read
    // back from it. The compact texts are compared, so the structs need no equality operator.
    auto from_value = record_from_value(record_to_value(kAuthorityState, state), kAuthorityState);
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
    EXPECT_EQ(record_to_compact(kAuthorityState, *from_value), record_to_compact(kAuthorityState, state));
    // The value form iterates members in name order.
    EXPECT_EQ(to_compact(record_to_value(kRevocation, state.revokedGrants["g1"])), R"({"grantId":"g1","responseStatus":200})");
}

TEST(JsonRecord, ReadingFromParsedValues) {
    // Parses first and reads the record from the resulting Value, so a failure can come from two
    // stages. The separate "parse error: " prefix shows which one it was. A parsed value no longer
    // knows its place in the text, so the record errors here have no line, column or path.
    auto from = [](std::string_view text) {
        auto v = parse(text);
        if (!v) return "parse error: " + v.error().text();
        auto r = record_from_value(*v, kChallengeRequest);
        if (!r) return "error: " + r.error().text();
        return "ok " + record_to_compact(kChallengeRequest, *r);
    };
    EXPECT_EQ(from(R"(["a","b","c","d","e"])"),
              R"(ok {"schema":"a","audience":"b","action":"c","requestDigest":"d","resourceDigest":"e"})");
    EXPECT_EQ(from(R"(["a","b","c","d"])"), "error: invalid length 4, expected struct ChallengeRequest with 5 elements");
    // Too many elements get a message of their own here. The text reader reports the same mistake
    // as trailing characters, because it stops after the last declared member, whereas here the
    // length of the list is known.
    EXPECT_EQ(from(R"(["a","b","c","d","e","f"])"), "error: invalid length 6, expected fewer elements in array");
    // A parsed object is visited in name order, so b is reported although z comes first in the
    // text. The text reader would have stopped at z.
    EXPECT_EQ(from(R"({"z":1,"b":2})"),
              "error: unknown field `b`, expected one of `schema`, `audience`, `action`, `requestDigest`, `resourceDigest`");
    // Four members are absent, and the first of them in declaration order is the one named.
    EXPECT_EQ(from(R"({"schema":"a"})"), "error: missing field `audience`");
    EXPECT_EQ(from(R"({"schema":1.0})"), "error: invalid type: floating point `1.0`, expected a string");
    EXPECT_EQ(from("7"), "error: invalid type: integer `7`, expected struct ChallengeRequest");
    // The parse result is dereferenced without a check, which relies on the literal being valid
    // JSON. The failure under test comes from the record step, where -1 does not fit the unsigned
    // ttlMs.
    auto lease = record_from_value(*parse(R"({"mode":"ro","ttlMs":-1})"), kLeaseRequest);
    EXPECT_EQ(lease.error().text(), "invalid value: integer `-1`, expected u64");
}

}  // namespace

namespace {

struct Heartbeat {
    std::string schema;
    std::optional<std::uint64_t> pid;
    std::vector<std::string> tags;
    std::optional<GrantScope> scope;
};
// Tolerant treats a value of the wrong type as if the member were absent. What follows then
// depends on the member: pid becomes empty, tags falls back to its default, scope is left out of
// the output, and schema, which has no fallback, is reported as missing.
inline constexpr auto kHeartbeat = record<Heartbeat>(
    "Heartbeat", Tolerant, member<&Heartbeat::schema>("schema"), member<&Heartbeat::pid>("pid"),
    member<&Heartbeat::tags>("tags").defaulted(), member<&Heartbeat::scope>("scope", kGrantScope).omit_when_absent());

TEST(JsonRecord, TolerantRecordsTakeWrongTypesAsAbsent) {
    // A mistyped value is dropped as a whole: [1,"a"] gives an empty list and not ["a"], and a
    // scope with a numeric tenantId disappears entirely. The tolerance ends at types. Broken JSON
    // still fails, and a second pid is a duplicate even though the first one was dropped.
    const auto beat = as(kHeartbeat);
    const ReadCase cases[] = {
        {beat, R"({"schema":"s","pid":"12","tags":[1,"a"],"scope":{"tenantId":5},"x":1})",
         R"(ok {"schema":"s","pid":null,"tags":[]})"},
        {beat, R"({"schema":"s","pid":12,"tags":["a"],"scope":{"tenantId":"t"}})",
         R"(ok {"schema":"s","pid":12,"tags":["a"],"scope":{"tenantId":"t"}})"},
        {beat, R"({"schema":7,"pid":12})", "error: missing field `schema` at line 1 column 21"},
        {beat, R"({"schema":"s","pid":-1,"pid":2})", "error: duplicate field `pid` at line 1 column 28"},
        {beat, R"({"schema":"s","tags":[1,}})", "error: tags: expected value at line 1 column 25"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.body;
    // The parsed value path has to show the same tolerance: 1.5 is no u64 and "x" is no list, yet
    // the read succeeds with both members at their empty state.
    auto v = parse(R"({"schema":"s","pid":1.5,"tags":"x"})");
    auto r = record_from_value(*v, kHeartbeat);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->pid.has_value());
    EXPECT_TRUE(r->tags.empty());
}

TEST(JsonRecord, NumberAsU64) {
    EXPECT_EQ(*number_as_u64(Value(0)), 0u);
    // The largest u64 must survive exactly. A detour through a double would round it up to
    // 18446744073709551616.
    EXPECT_EQ(*number_as_u64(Value(18446744073709551615ull)), 18446744073709551615ull);
    EXPECT_EQ(number_as_u64(Value(-1)).error().text(), "invalid value: integer `-1`, expected u64");
    // The kind of the number decides, not its value: 1.0 is refused although it is whole. The
    // messages match those of the record reader without the position.
    EXPECT_EQ(number_as_u64(Value(1.0)).error().text(), "invalid type: floating point `1.0`, expected u64");
    EXPECT_EQ(number_as_u64(Value(0.5)).error().text(), "invalid type: floating point `0.5`, expected u64");
    EXPECT_EQ(number_as_u64(Value("1")).error().text(), "invalid type: string \"1\", expected u64");
}

}  // namespace

namespace {

enum class AuthorityKind { PhysicalLease, MountBootstrap };

// Reader half of a custom member. It sets out only when one of the two words matches, and on
// failure it returns the error and leaves out untouched.
ParseResult<void> read_kind(Reader& r, AuthorityKind& out) {
    auto word = r.read_text();
    if (!word) return std::unexpected(std::move(word.error()));
    if (*word == "physical-lease") { out = AuthorityKind::PhysicalLease; return {}; }
    if (*word == "mount-bootstrap") { out = AuthorityKind::MountBootstrap; return {}; }
    // error_here adds the current position, which is just after the word: for "x" in the test
    // below that is column 29. The path "authorityKind: " is not built here, as the record reader
    // puts it in front. The class is Data because the string itself is well-formed JSON.
    auto e = r.error_here("unknown variant `" + *word + "`, expected `physical-lease` or `mount-bootstrap`",
                          ErrorClass::Data);
    return std::unexpected(std::move(e));
}

// Writer half, which must use the same words as read_kind or a written record could not be read
// back. A further enumerator needs a change in both functions, since the conditional writes
// everything other than PhysicalLease as mount-bootstrap.
void write_kind(Writer& w, const AuthorityKind& k) {
    w.str(k == AuthorityKind::PhysicalLease ? "physical-lease" : "mount-bootstrap");
}

struct Lease {
    std::string id;
    AuthorityKind authorityKind = AuthorityKind::PhysicalLease;
};
// The two functions are template arguments of the member, so the description remains a constant.
// They serve the text form and the Value form alike, and the tests below go through both.
inline constexpr auto kLease = record<Lease>("WorkspaceLease", Strict, member<&Lease::id>("id"),
                                             custom<&Lease::authorityKind, read_kind, write_kind>("authorityKind"));

TEST(JsonRecord, CustomMembers) {
    const auto lease = as(kLease);
    const ReadCase cases[] = {
        {lease, R"({"id":"l","authorityKind":"mount-bootstrap"})", R"(ok {"id":"l","authorityKind":"mount-bootstrap"})"},
        {lease, R"(["l","physical-lease"])", R"(ok {"id":"l","authorityKind":"physical-lease"})"},
        {lease, R"({"id":"l","authorityKind":"x"})",
         "error: authorityKind: unknown variant `x`, expected `physical-lease` or `mount-bootstrap` at line 1 column 29"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.body;
    Lease l{"l", AuthorityKind::MountBootstrap};
    // The Value form lists names in sorted order, which puts authorityKind before id. The text
    // form above keeps the declared order.
    EXPECT_EQ(to_compact(record_to_value(kLease, l)), R"({"authorityKind":"mount-bootstrap","id":"l"})");
    auto back = record_from_value(record_to_value(kLease, l), kLease);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->authorityKind, AuthorityKind::MountBootstrap);
}

}  // namespace

namespace {

struct ClaimBinding {
    std::string tenantId;
    std::optional<std::string> accountId;
};
struct WorkspaceLease {
    std::string id;
    ClaimBinding claim;
};
// The JSON is flat while the struct nests tenantId and accountId in claim. Each member_via names a
// function that returns a reference to the real place, and the unary plus turns the lambda into a
// plain function pointer. With objects_only the array form is refused.
inline constexpr auto kWorkspaceLease =
    record<WorkspaceLease>(
        "WorkspaceLease", Strict, member<&WorkspaceLease::id>("id"),
        member_via<+[](WorkspaceLease& l) -> std::string& { return l.claim.tenantId; }>("tenantId"),
        member_via<+[](WorkspaceLease& l) -> std::optional<std::string>& { return l.claim.accountId; }>("accountId"))
        .objects_only();

TEST(JsonRecord, InlinePartsAndObjectOnlyRecords) {
    // Although two members live in a nested struct, their names stand alone in messages and
    // output: a missing one is reported as `tenantId`, not claim.tenantId. The list is refused at
    // column 0, before its bracket is consumed.
    const auto lease = as(kWorkspaceLease);
    const ReadCase cases[] = {
        {lease, R"({"tenantId":"t","id":"l"})", R"(ok {"id":"l","tenantId":"t","accountId":null})"},
        {lease, R"({"tenantId":"t","id":"l","accountId":"a"})", R"(ok {"id":"l","tenantId":"t","accountId":"a"})"},
        {lease, R"(["l","t",null])", "error: invalid type: sequence, expected struct WorkspaceLease at line 1 column 0"},
        {lease, R"({"id":"l"})", "error: missing field `tenantId` at line 1 column 10"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.body;
    // Looks into the struct itself, because the compact text would be the same wherever the value
    // had been stored.
    auto r = read_record(R"({"tenantId":"t","id":"l"})", kWorkspaceLease);
    EXPECT_EQ(r->claim.tenantId, "t");
    EXPECT_EQ(record_from_value(*parse(R"(["l","t",null])"), kWorkspaceLease).error().text(),
              "invalid type: sequence, expected struct WorkspaceLease");
}

}  // namespace

namespace {

// ---- parts, composed kinds and records by type ----------------------------------------------

struct Scope {
    std::string tenantId;
    std::uint64_t generation = 0;
};
// A part has neither a record name nor a strictness of its own. Both come from the record that
// carries it, so the same part serves the lenient Intent and the strict Plan.
inline constexpr auto kScope = part<Scope>(member<&Scope::tenantId>("tenantId"), member<&Scope::generation>("generation"));

struct Intent {
    std::string schema;
    Scope scope;
    std::string updatedAt;
};
// The members of the part take up positions where inline_part stands, so Intent has four: schema,
// tenantId, generation, updatedAt. The array form is ["s","t",3,"u"], and moving the part would
// change what stored arrays mean.
inline constexpr auto kIntent = record<Intent>("Intent", Lenient, member<&Intent::schema>("schema"),
                                               inline_part<&Intent::scope>(kScope), member<&Intent::updatedAt>("updatedAt"));

struct Plan {
    Scope scope;
    std::string status;
};
inline constexpr auto kPlan =
    record<Plan>("Plan", Strict, inline_part<&Plan::scope>(kScope), member<&Plan::status>("status"));

TEST(JsonRecord, SplicedPartsAreMembersOfEachRecordThatCarriesThem) {
    // The rows check that spliced members behave like the record's own. They are counted in length
    // errors, detected as duplicates, named without a "scope." prefix and included in the
    // "expected one of" list of Plan.
    const auto intent = as(kIntent);
    const auto plan = as(kPlan);
    const ReadCase cases[] = {
        {intent, R"({"updatedAt":"u","generation":3,"schema":"s","tenantId":"t"})",
         R"(ok {"schema":"s","tenantId":"t","generation":3,"updatedAt":"u"})"},
        {intent, R"(["s","t",3,"u"])", R"(ok {"schema":"s","tenantId":"t","generation":3,"updatedAt":"u"})"},
        {intent, R"(["s","t"])", "error: invalid length 2, expected struct Intent with 4 elements at line 1 column 9"},
        {intent, R"({"schema":"s","tenantId":"t","updatedAt":"u"})",
         "error: missing field `generation` at line 1 column 45"},
        {intent, R"({"generation":-1})", "error: generation: invalid value: integer `-1`, expected u64 at line 1 column 16"},
        {intent, R"({"tenantId":"a","tenantId":"b"})", "error: duplicate field `tenantId` at line 1 column 26"},
        {plan, R"({"status":"p","tenantId":"t","generation":0})", R"(ok {"tenantId":"t","generation":0,"status":"p"})"},
        {plan, R"({"x":1})",
         "error: x: unknown field `x`, expected one of `tenantId`, `generation`, `status` at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.body;
    auto r = read_record(R"(["s","t",3,"u"])", kIntent);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->scope.tenantId, "t");
    EXPECT_EQ(r->scope.generation, 3u);
    EXPECT_EQ(to_compact(record_to_value(kIntent, *r)), R"({"generation":3,"schema":"s","tenantId":"t","updatedAt":"u"})");
}

struct Claim {
    std::string tenantId;
    std::optional<std::string> revokedAt;
};
inline constexpr auto kClaim =
    record<Claim>("Claim", Strict, member<&Claim::tenantId>("tenantId"), member<&Claim::revokedAt>("revokedAt"));

struct Host {
    std::string id;
    std::vector<std::string> tags;
    Claim claim;
};
// Unlike inline_part, flatten does not give the members of Claim positions in Host. They are
// filled from what the members of Host leave over, and the array form is refused for a record
// built this way.
inline constexpr auto kHost = record<Host>("Host", Strict, member<&Host::id>("id"),
                                           member<&Host::tags>("tags").defaulted(), flatten<&Host::claim>(kClaim));
// The same struct and part under Lenient. Claim is declared Strict, yet a leftover name such as
// zeta is accepted here, so the strictness of the carrying record decides.
inline constexpr auto kLenientHost = record<Host>("Host", Lenient, member<&Host::id>("id"),
                                                  member<&Host::tags>("tags").defaulted(), flatten<&Host::claim>(kClaim));

TEST(JsonRecord, FlattenedPartsTakeWhatTheRecordLeaves) {
    struct FlatCase {
        std::string body;
        std::string text;   // read from text
        std::string value;  // read from the parsed value
    };
    // The part is handled after the whole object has been read, and the order of errors follows
    // from that. A leftover zeta is reported at column 48, the closing brace, and not at its key,
    // and a repeated tenantId likewise at column 40. A wrong type inside the part still points at
    // its value, column 22. In the parsed form beta is named instead of zeta because names are
    // visited in sorted order.
    const FlatCase cases[] = {
        {R"({"tenantId":"t","id":"h"})", R"(ok {"id":"h","tags":[],"tenantId":"t","revokedAt":null})",
         R"(ok {"id":"h","tags":[],"tenantId":"t","revokedAt":null})"},
        {R"({"revokedAt":"r","tenantId":"t","id":"h","tags":["a"]})",
         R"(ok {"id":"h","tags":["a"],"tenantId":"t","revokedAt":"r"})",
         R"(ok {"id":"h","tags":["a"],"tenantId":"t","revokedAt":"r"})"},
        // Own members first: a missing own member wins over a mistyped member of the part.
        {R"({"tenantId":5})", "error: missing field `id` at line 1 column 14", "error: missing field `id`"},
        {R"({"id":"h","tenantId":5})", "error: tenantId: invalid type: integer `5`, expected a string at line 1 column 22",
         "error: invalid type: integer `5`, expected a string"},
        // The part's absent members are reported before what is left over, which has no list.
        {R"({"id":"h","zeta":1})", "error: missing field `tenantId` at line 1 column 19", "error: missing field `tenantId`"},
        {R"({"zeta":1,"id":"h","beta":[1,{}],"tenantId":"t"})",
         "error: zeta: unknown field `zeta` at line 1 column 48", "error: unknown field `beta`"},
        {R"({"id":"h","tenantId":"a","tenantId":"b"})", "error: duplicate field `tenantId` at line 1 column 40", "-"},
        {R"(["h",[],"t"])", "error: invalid type: sequence, expected struct Host at line 1 column 0",
         "error: invalid type: sequence, expected struct Host"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_as(kHost, c.body), c.text) << c.body;
        // The "-" marks a row without a parsed counterpart: once parsed, an object holds one value
        // for each name, so the duplicate can no longer be seen.
        if (c.value == "-") continue;
        auto r = record_from_value(*parse(c.body), kHost);
        EXPECT_EQ(r ? "ok " + record_to_compact(kHost, *r) : "error: " + r.error().text(), c.value) << c.body;
    }
    EXPECT_EQ(read_as(kLenientHost, R"({"zeta":1,"id":"h","tenantId":"t"})"),
              R"(ok {"id":"h","tags":[],"tenantId":"t","revokedAt":null})");
    Host h{"h", {}, {"t", std::nullopt}};
    EXPECT_EQ(to_compact(record_to_value(kHost, h)), R"({"id":"h","revokedAt":null,"tags":[],"tenantId":"t"})");
}

struct Groups {
    std::map<std::string, std::vector<std::string>> members;
    std::vector<std::optional<std::uint16_t>> ports;
    std::optional<std::map<std::string, RevokeRequest>> reasons;
};
// kRevokeRequest describes the innermost type. The reader works through the optional and the map
// by itself and applies the description to each map value, so {"r":["why"]} may use the array form
// of the record.
inline constexpr auto kGroups = record<Groups>("Groups", Strict, member<&Groups::members>("members"),
                                               member<&Groups::ports>("ports"),
                                               member<&Groups::reasons>("reasons", kRevokeRequest));

TEST(JsonRecord, OptionalsListsAndMapsComposeOverEveryKind) {
    // Paths run through maps as they do through objects, with the key as the name, as in
    // members.a[1] and reasons.r. A null is allowed as an element of ports because the elements
    // are optionals. 70000 is an integer but exceeds 65535, so it is an invalid value for u16.
    const auto groups = as(kGroups);
    const ReadCase cases[] = {
        {groups, R"({"members":{"b":["x"],"a":[]},"ports":[80,null],"reasons":{"r":["why"]}})",
         R"(ok {"members":{"a":[],"b":["x"]},"ports":[80,null],"reasons":{"r":{"reason":"why"}}})"},
        {groups, R"({"members":{},"ports":[],"reasons":null})", R"(ok {"members":{},"ports":[],"reasons":null})"},
        {groups, R"({"members":{"a":["x",1]}})",
         "error: members.a[1]: invalid type: integer `1`, expected a string at line 1 column 22"},
        {groups, R"({"ports":[1,70000]})", "error: ports[1]: invalid value: integer `70000`, expected u16 at line 1 column 17"},
        {groups, R"({"reasons":{"r":{}}})", "error: reasons.r: missing field `reason` at line 1 column 18"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.body;
    // reasons is not in the body at all. As an optional it may be absent, and it is written back
    // as null because it is not marked omit_when_absent.
    auto read = read_record(R"({"members":{},"ports":[null,443]})", kGroups);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(to_compact(record_to_value(kGroups, *read)), R"({"members":{},"ports":[null,443],"reasons":null})");
    auto v = parse(R"({"members":{"a":["x"]},"ports":[null,1.5],"reasons":null})");
    EXPECT_EQ(record_from_value(*v, kGroups).error().text(), "invalid type: floating point `1.5`, expected u16");
}

// Connects the type with its description, for calls that name just the type. The
// std::type_identity parameter carries no data and serves to pick the overload. The function
// stands in the same namespace as RevokeRequest, so that argument-dependent lookup can find it
// through the template argument.
constexpr const auto& json_table(std::type_identity<RevokeRequest>) { return kRevokeRequest; }

TEST(JsonRecord, RecordsByTypeAndMemberPositions) {
    // The options from stored_document leave out the member path: the message has no "reason: " in
    // front, as with member_paths turned off.
    auto r = decode<RevokeRequest>(R"({"reason":5})", stored_document());
    EXPECT_EQ(r.error().text(), "invalid type: integer `5`, expected a string at line 1 column 11");
    auto ok = decode<RevokeRequest>(R"(["why"])");
    ASSERT_TRUE(ok.has_value());
    // Goes from record to Value and back without naming a description. Both results are
    // dereferenced directly, so a failed read would not be reported as a failed expectation.
    EXPECT_EQ(decode_value<RevokeRequest>(encode(*ok))->reason, "why");
    Writer w;
    // The map is written by the same type lookup applied to its values, and its keys come out
    // sorted although b was listed first.
    serialize(w, std::map<std::string, RevokeRequest>{{"b", *ok}, {"a", RevokeRequest{"x"}}});
    EXPECT_EQ(w.take(), R"({"a":{"reason":"x"},"b":{"reason":"why"}})");

    // Positions count from 0 in declaration order: schema is 0, audience 1 and action 2.
    EXPECT_EQ(*member_position(kChallengeRequest, "action"), 2u);
    // An unknown name gives the same text as the record reader, without a position, and the
    // comparison is case-sensitive.
    EXPECT_EQ(member_position(kChallengeRequest, "Action").error().text(),
              "unknown field `Action`, expected one of `schema`, `audience`, `action`, `requestDigest`, `resourceDigest`");
    // Spliced members are counted too: schema is 0, tenantId 1 and generation 2, the same places
    // they have in the array form.
    EXPECT_EQ(*member_position(kIntent, "generation"), 2u);
}

}  // namespace
