// The five agent-runtime command bodies through the real server and body extraction: one
// conformance table per record, each row with its exact status and reply (the refusal's text, or
// the value form of the record that reached the handler).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "body_rows.hpp"
#include "codec_router.hpp"

namespace rediru::capability::testing {
namespace {

class RequestBodies : public CodecRouterTest {
protected:
    // Sends each row's text as the whole body under Content-Type application/json, which `post`
    // supplies when it is given no headers. Rows about the header itself need a loop of their own,
    // as in the extraction test.
    static void check(const std::string& path, const std::vector<CodecRow>& rows) {
        check_rows(rows, [&](const std::string& body) { return router_->post(path, body); });
    }
};

// The complete record from which rows are derived by dropping, replacing or adding a member.
// Replies are compared with its compact form and not with this literal, since the two may differ
// in the order of the members.
const Value kPlan = parsed(
    R"({"schema":"rovoze.agent-app.plan-request.v1","commandId":"cmd-1","deviceId":"dev-1","workerNodeId":"node-1",)"
    R"("workspaceMountId":"wsm_1","runtimeGeneration":3,"flowRef":"flow-1","version":"1.0.0","sourceDigest":"sd",)"
    R"("permissionCeiling":{"tools":["fs.read"],"network":[],"workspace":["src/**"],"secrets":[]},)"
    R"("permissionDigest":"pd","workflow":{"nodes":[{"id":"n1"}],"edges":[]}})");
// The declared order, on which the array form depends: value n is read as the n-th name, so in a
// refusal `[5]` is `runtimeGeneration` and `[9]` is `permissionCeiling`. Moving a name here breaks
// the array rows.
const std::vector<std::string> kPlanOrder = {"schema",           "commandId",         "deviceId",
                                             "workerNodeId",     "workspaceMountId",  "runtimeGeneration",
                                             "flowRef",          "version",           "sourceDigest",
                                             "permissionCeiling", "permissionDigest", "workflow"};
// Has to give the same names in the same order as `kPlanOrder`, because the refusal of an unknown
// name quotes the declared members in full.
const std::string kPlanNames =
    "`schema`, `commandId`, `deviceId`, `workerNodeId`, `workspaceMountId`, `runtimeGeneration`, `flowRef`, "
    "`version`, `sourceDigest`, `permissionCeiling`, `permissionDigest`, `workflow`";

// Status 400 goes with text that breaks the JSON syntax, 422 with JSON that does not fit the
// record. The reader goes from left to right and stops at the first fault, so the earliest one
// decides: `{"extra" ][` gives 422, as the name is refused before the broken part is reached.
TEST_F(RequestBodies, PlanRequest) {
    const std::string full = compact(kPlan);
    // One value short of the twelve. The lack shows at the closing bracket, so the expected column
    // is the length of the text.
    const std::string eleven = array_of(kPlan, kPlanOrder, 11);
    std::string thirteen = array_of(kPlan, kPlanOrder, 12);
    // Slips a 13th value in front of the closing bracket. In a text of S characters the bracket is
    // column S and the added `1` is column S - 1, which is where the row expects the trailing
    // characters.
    thirteen.insert(thirteen.size() - 1, ",1");
    // A missing member is noticed only when the object closes, so the expected column is the
    // length of this body. For `{}` the same rule gives 2.
    const std::string no_workflow = object_of(kPlan, {"workflow"});
    std::vector<std::string> reversed(kPlanOrder.rbegin(), kPlanOrder.rend());
    // Joined by hand, since `compact` offers no way to choose the order of the members. The reply
    // must still equal `full`, which shows that the order sent leaves no trace in the record.
    std::string reversed_body = "{";
    // The text is longer than its opening brace from the second member on, and that is what
    // decides whether a comma goes first.
    for (const auto& name : reversed)
        reversed_body += (reversed_body.size() > 1 ? ",\"" : "\"") + name + "\":" + compact(*kPlan.find(name));
    reversed_body += "}";
    // The body's own brace is the first level, so 126 arrays inside it make 127, the deepest
    // nesting accepted. The row with 128 levels opens one array more and is refused at that
    // bracket: the 12 characters of `{"workflow":` and 127 brackets give column 139. Its missing
    // closing brackets do not matter, because the limit is met first.
    const std::string deep = "\"workflow\":" + nested_arrays(126);

    // Columns count from 1. A value of the wrong type is reported at its last character, so the
    // `1` in `{"schema":1}` gives 11. An unknown or repeated name is reported at its closing
    // quote, 8 in `{"extra":1}`, and a blank after it is counted too, hence 9 in `{"extra" ][`.
    // Input that ends early reports its own length, which is 0 for an empty body. As generations,
    // -1 is an integer out of range, while 1.0, -0 and 18446744073709551616 are taken as floating
    // point and refused by type.
    check("/agent-runtime/plan", {
        // Read as the record: any order, the array form, escaped names, what follows the record.
        {"named form", full, 200, full},
        {"members in reverse order", reversed_body, 200, full},
        {"array form", array_of(kPlan, kPlanOrder, 12), 200, full},
        {"escaped name", object_of(kPlan, {"schema"}, R"("\u0073chema":"rovoze.agent-app.plan-request.v1")"), 200,
         full},
        {"bytes after the record", full + " }{ not json", 200, full},
        {"workflow null", object_of(kPlan, {"workflow"}, R"("workflow":null)"), 200,
         compact(with(kPlan, {{"workflow", Value()}}))},
        {"generation 0", object_of(kPlan, {"runtimeGeneration"}, R"("runtimeGeneration":0)"), 200,
         compact(with(kPlan, {{"runtimeGeneration", Value(std::uint64_t{0})}}))},
        {"generation u64 max", object_of(kPlan, {"runtimeGeneration"}, R"("runtimeGeneration":18446744073709551615)"),
         200, compact(with(kPlan, {{"runtimeGeneration", Value(std::uint64_t{18446744073709551615ull})}}))},
        {"127 levels", object_of(kPlan, {"workflow"}, deep), 200,
         compact(with(kPlan, {{"workflow", parsed(nested_arrays(126))}}))},
        // Members.
        {"empty object", "{}", 422, kData + "missing field `schema`" + at(2)},
        {"unknown member", R"({"extra":1})", 422,
         kData + "extra: unknown field `extra`, expected one of " + kPlanNames + at(8)},
        {"unknown member, nothing after its name read", R"({"extra" ][)", 422,
         kData + "extra: unknown field `extra`, expected one of " + kPlanNames + at(9)},
        {"capital Schema", R"({"Schema":"x"})", 422,
         kData + "Schema: unknown field `Schema`, expected one of " + kPlanNames + at(9)},
        {"schema twice", R"({"schema":"a","schema":"b"})", 422, kData + "duplicate field `schema`" + at(22)},
        {"schema twice, second value not read", R"({"schema":"a","schema":][)", 422,
         kData + "duplicate field `schema`" + at(22)},
        {"schema a number", R"({"schema":1})", 422,
         kData + "schema: invalid type: integer `1`, expected a string" + at(11)},
        {"commandId null", R"({"commandId":null})", 422,
         kData + "commandId: invalid type: null, expected a string" + at(17)},
        {"without workflow", no_workflow, 422, kData + "missing field `workflow`" + at(no_workflow.size())},
        // runtimeGeneration.
        {"generation -1", R"({"runtimeGeneration":-1})", 422,
         kData + "runtimeGeneration: invalid value: integer `-1`, expected u64" + at(23)},
        {"generation above u64", R"({"runtimeGeneration":18446744073709551616})", 422,
         kData + "runtimeGeneration: invalid type: floating point `1.8446744073709552e+19`, expected u64" + at(41)},
        {"generation 1.0", R"({"runtimeGeneration":1.0})", 422,
         kData + "runtimeGeneration: invalid type: floating point `1.0`, expected u64" + at(24)},
        {"generation -0", R"({"runtimeGeneration":-0})", 422,
         kData + "runtimeGeneration: invalid type: floating point `-0.0`, expected u64" + at(23)},
        {"generation as text", R"({"runtimeGeneration":"5"})", 422,
         kData + "runtimeGeneration: invalid type: string \"5\", expected u64" + at(24)},
        {"generation 01", R"({"runtimeGeneration":01})", 400, kParse + "runtimeGeneration: invalid number" + at(23)},
        // The ceiling, read strictly as a record of its own.
        {"ceiling without secrets", R"({"permissionCeiling":{"tools":[],"network":[],"workspace":[]}})", 422,
         kData + "permissionCeiling: missing field `secrets`" + at(61)},
        {"ceiling null", R"({"permissionCeiling":null})", 422,
         kData + "permissionCeiling: invalid type: null, expected struct RuntimePermissionCeiling" + at(25)},
        {"ceiling member of another name", R"({"permissionCeiling":{"extra":[]}})", 422,
         kData + "permissionCeiling.extra: unknown field `extra`, expected one of `tools`, `network`, `workspace`, "
                 "`secrets`" + at(29)},
        {"ceiling of three lists", R"({"permissionCeiling":[[],[],[]]})", 422,
         kData + "permissionCeiling: invalid length 3, expected struct RuntimePermissionCeiling with 4 elements" +
             at(31)},
        {"ceiling tool not a text", R"({"permissionCeiling":{"tools":["a",2]}})", 422,
         kData + "permissionCeiling.tools[1]: invalid type: integer `2`, expected a string" + at(36)},
        // The array form.
        {"eleven values", eleven, 422,
         kData + "invalid length 11, expected struct RuntimePlanRequest with 12 elements" + at(eleven.size())},
        {"thirteen values", thirteen, 400, kParse + "trailing characters" + at(thirteen.size() - 1)},
        {"sixth value a float", "[\"s\",\"c\",\"d\",\"w\",\"m\",1.5]", 422,
         kData + "[5]: invalid type: floating point `1.5`, expected u64" + at(24)},
        {"tenth value's tools", "[\"s\",\"c\",\"d\",\"w\",\"m\",1,\"f\",\"v\",\"sd\",{\"tools\":[1]}]", 422,
         kData + "[9].tools[0]: invalid type: integer `1`, expected a string" + at(47)},
        // Neither form.
        {"a string", R"("x")", 422, kData + "invalid type: string \"x\", expected struct RuntimePlanRequest" + at(3)},
        {"null", "null", 422, kData + "invalid type: null, expected struct RuntimePlanRequest" + at(4)},
        {"not JSON", "plan", 400, kParse + "expected value" + at(1)},
        {"empty", "", 400, kParse + "EOF while parsing a value" + at(0)},
        // Syntax, with the path of the place it broke ("?" where no member name was read).
        {"128 levels", "{\"workflow\":" + std::string(127, '['), 400,
         kParse + "workflow" + repeat("[0]", 126) + ": recursion limit exceeded" + at(139)},
        {"comma before the closing brace", R"({"schema":"a",})", 400, kParse + "trailing comma" + at(15)},
        {"comma before a brace inside the workflow", R"({"workflow":{"a":1,}})", 400,
         kParse + "workflow.?: trailing comma" + at(20)},
        {"no colon", R"({"schema" "a"})", 400, kParse + "expected `:`" + at(11)},
        {"no comma", R"({"schema":"a" "b"})", 400, kParse + "expected `,` or `}`" + at(15)},
        {"cut off", R"({"schema":"a)", 400, kParse + "schema: EOF while parsing a string" + at(12)},
    });
}

// What the body step does before the record reader: the content type (first header only), the
// size bound, and nothing read of a refused body.
TEST_F(RequestBodies, ExtractionChecksContentTypeThenSize) {
    // Like `CodecRow` but with headers for each row, which `check_rows` has no way to pass on.
    struct Case {
        const char* what;
        HeaderList headers;
        std::string body;
        int status;
        std::string reply;
    };
    const std::string full = compact(kPlan);
    // Gives exactly one Content-Type header. With an empty type `post` sends none, which is what
    // the first row needs.
    auto typed = [](const char* type) { return HeaderList{{"Content-Type", type}}; };
    // Blanks after the record are ignored, so the padding brings the body to exactly 2,097,152
    // bytes (2 MiB) without changing what is read. With one blank more the answer is 413, which
    // fixes the bound as inclusive. The subtraction is unsigned and needs `full` to be shorter
    // than the bound, as it is by far.
    const std::string at_limit = full + std::string(2'097'152 - full.size(), ' ');
    // Either the subtype before a suffix or the last suffix has to be json, in any letter case. So
    // `json+xml` and `a+xml+JSON` pass, while `a+json+xml` fails, since json is neither its
    // subtype nor its last suffix, and `+json` fails for want of a subtype. The body of 3 << 20
    // blanks (3 MiB) is over the size bound and still gets 415, which shows that the type is
    // judged before the size.
    const Case cases[] = {
        {"no content type", typed(""), full, 415, kNotJson},
        {"text/json", typed("text/json"), full, 415, kNotJson},
        {"application/x-json", typed("application/x-json"), full, 415, kNotJson},
        {"application/jsonx", typed("application/jsonx"), full, 415, kNotJson},
        {"charset parameter", typed("application/json; charset=utf-8"), full, 200, full},
        // These routes read the type by their own grammar: a blank ends no subtype, and the part
        // before a suffix is the subtype that is compared.
        {"blank before the parameter", typed("application/json ; charset=utf-8"), full, 415, kNotJson},
        {"tab before the parameter", typed("application/json\t;charset=utf-8"), full, 415, kNotJson},
        {"blanks before the parameter name", typed("application/json;  charset=utf-8"), full, 200, full},
        {"quoted parameter", typed("application/json; charset=\"utf-8\" ; q=1"), full, 200, full},
        {"parameter without a value", typed("application/json; charset"), full, 415, kNotJson},
        {"letter case", typed("APPLICATION/Json"), full, 200, full},
        {"+json suffix", typed("application/merge-patch+json"), full, 200, full},
        {"json subtype with another suffix", typed("application/json+xml"), full, 200, full},
        {"the last suffix counts", typed("application/a+json+xml"), full, 415, kNotJson},
        {"json after the last +", typed("application/a+xml+JSON"), full, 200, full},
        {"+json alone", typed("application/+json"), full, 415, kNotJson},
        {"first of two headers decides", {{"Content-Type", "application/json"}, {"Content-Type", "text/plain"}},
         full, 200, full},
        {"first of two headers refuses", {{"Content-Type", "text/plain"}, {"Content-Type", "application/json"}},
         full, 415, kNotJson},
        {"3 MiB of the wrong type", typed("text/plain"), std::string(3 << 20, ' '), 415, kNotJson},
        {"2,097,153 bytes", typed("application/json"), at_limit + " ", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"2,097,152 bytes", typed("application/json"), at_limit, 200, full},
    };
    // Compares status and body only; the content type of the reply is covered by the tables that
    // go through `check_rows`.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = router_->post("/agent-runtime/plan", c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << r.error;
        EXPECT_EQ(r.body, c.reply);
    }
}

// Holds the fourteen required members and leaves out the three adaptive ones. It is thus a valid
// body as it stands, though the reply to it is longer, because the reply also shows the members
// that were left out.
const Value kLaunch = parsed(
    R"({"schema":"rovoze.agent-app.launch-request.v1","commandId":"cmd-2","deviceId":"dev-1","workerNodeId":"node-1",)"
    R"("workspaceMountId":"wsm_1","runtimeGeneration":3,"flowRef":"flow-1","version":"1.0.0","sourceDigest":"sd",)"
    R"("planDigest":"pl","execDigest":"ex","bundleSha256":"bs","appId":"app-1","permissionDigest":"pd"})");
// Seventeen names, three more than `kLaunch` has. `array_of` dereferences what `find` returns for
// each name, so a count above 14 needs a base that holds the optional members, as `read` and `all`
// do.
const std::vector<std::string> kLaunchOrder = {
    "schema",     "commandId",  "deviceId",     "workerNodeId", "workspaceMountId", "runtimeGeneration",
    "flowRef",    "version",    "sourceDigest", "planDigest",   "execDigest",       "bundleSha256",
    "appId",      "permissionDigest", "adaptiveDagRuntimeIssuerCapability", "adaptiveDagRuntimeIssuerExpiresAt",
    "adaptiveDagOrigin"};

// The optional members depend on the form. An object may leave them out or give null, while an
// array has to give all seventeen values, with null for none. The fourteen required values are
// enough as an object and are refused as an array.
TEST_F(RequestBodies, LaunchRequest) {
    // The three adaptive DAG members read as none when left out or null.
    const Value read = with(kLaunch, {{"adaptiveDagRuntimeIssuerCapability", Value()},
                                      {"adaptiveDagRuntimeIssuerExpiresAt", Value()},
                                      {"adaptiveDagOrigin", Value()}});
    // Three different texts, so that two members read into each other's place would show in the
    // reply.
    const Value all = with(kLaunch, {{"adaptiveDagRuntimeIssuerCapability", "cap"},
                                     {"adaptiveDagRuntimeIssuerExpiresAt", "2026-12-13T10:00:00Z"},
                                     {"adaptiveDagOrigin", "http://127.0.0.1:4000"}});
    // Lacks the last required member, so the refusal cannot come from an earlier one; its column
    // is again that of the closing brace.
    const std::string no_digest = object_of(kLaunch, {"permissionDigest"});
    // Ends right after `permissionDigest`. The first value that is missing is the 15th, an
    // optional one, and the array is refused all the same.
    const std::string fourteen = array_of(read, kLaunchOrder, 14);
    // Seventeen values, to which the next statement adds a stray `1` before the bracket. The
    // record is complete by then, so the fault is one of syntax (400) and not of length (422).
    std::string eighteen = array_of(read, kLaunchOrder, 17);
    eighteen.insert(eighteen.size() - 1, ",1");
    // Puts the text "7" where the number belongs, in the sixth place. `find` gives the zero-based
    // position of its opening quote, and adding 3 gives the column, counted from 1, of its closing
    // quote.
    const std::string text_generation = array_of(with(read, {{"runtimeGeneration", "7"}}), kLaunchOrder, 17);
    // Names the optional members as well, since the refusal of an unknown name lists all seventeen
    // in the declared order.
    const std::string names =
        "`schema`, `commandId`, `deviceId`, `workerNodeId`, `workspaceMountId`, `runtimeGeneration`, `flowRef`, "
        "`version`, `sourceDigest`, `planDigest`, `execDigest`, `bundleSha256`, `appId`, `permissionDigest`, "
        "`adaptiveDagRuntimeIssuerCapability`, `adaptiveDagRuntimeIssuerExpiresAt`, `adaptiveDagOrigin`";

    // A member counts as given even if its value was null: the second `adaptiveDagOrigin` is
    // refused as a duplicate at column 45, the end of its name, and the wrongly typed `1` after it
    // plays no part. A value that begins like null has to be null in full, so `nul}` breaks the
    // syntax at the brace, column 25. An empty origin stays a text and is not turned into none.
    check("/agent-runtime/launch", {
        {"required members only", compact(kLaunch), 200, compact(read)},
        {"the three null", compact(read), 200, compact(read)},
        {"the three given", compact(all), 200, compact(all)},
        {"origin empty is a text", object_of(kLaunch, {}, R"("adaptiveDagOrigin":"")"), 200,
         compact(with(read, {{"adaptiveDagOrigin", ""}}))},
        {"array of 17, last three null", array_of(read, kLaunchOrder, 17), 200, compact(read)},
        {"array of 17", array_of(all, kLaunchOrder, 17), 200, compact(all)},
        {"commandId null", R"({"schema":"x","commandId":null})", 422,
         kData + "commandId: invalid type: null, expected a string" + at(30)},
        {"origin null, then again", R"({"adaptiveDagOrigin":null,"adaptiveDagOrigin":1})", 422,
         kData + "duplicate field `adaptiveDagOrigin`" + at(45)},
        {"without permissionDigest", no_digest, 422, kData + "missing field `permissionDigest`" + at(no_digest.size())},
        {"a member of the instance body", R"({"runId" ][)", 422,
         kData + "runId: unknown field `runId`, expected one of " + names + at(9)},
        {"expiry a number", R"({"adaptiveDagRuntimeIssuerExpiresAt":5})", 422,
         kData + "adaptiveDagRuntimeIssuerExpiresAt: invalid type: integer `5`, expected a string" + at(38)},
        {"optional not null", R"({"adaptiveDagOrigin":nul})", 400,
         kParse + "adaptiveDagOrigin: expected ident" + at(25)},
        {"generation as text", R"({"runtimeGeneration":"7"})", 422,
         kData + "runtimeGeneration: invalid type: string \"7\", expected u64" + at(24)},
        {"array of the 14 required", fourteen, 422,
         kData + "invalid length 14, expected struct RuntimeLaunchRequest with 17 elements" + at(fourteen.size())},
        {"array of 18", eighteen, 400, kParse + "trailing characters" + at(eighteen.size() - 1)},
        {"sixth value a text", text_generation, 422,
         kData + "[5]: invalid type: string \"7\", expected u64" + at(text_generation.find("\"7\"") + 3)},
        {"null", "null", 422, kData + "invalid type: null, expected struct RuntimeLaunchRequest" + at(4)},
    });
}

// Leaves out `commandId` and `humanDecision`, the two members a body may omit, and so holds
// fourteen of the sixteen.
const Value kInstance = parsed(
    R"({"schema":"rovoze.agent-app.stop-request.v1","deviceId":"dev-1","workerNodeId":"node-1",)"
    R"("workspaceMountId":"wsm_1","runtimeGeneration":3,"flowRef":"flow-1","version":"1.0.0","sourceDigest":"sd",)"
    R"("planDigest":"pl","execDigest":"ex","bundleSha256":"bs","appId":"app-1","runId":"run-1",)"
    R"("permissionDigest":"pd"})");
// `commandId` comes second although an object may leave it out. An array cannot skip a place in
// the middle, so there it has to be given as soon as any later value is.
const std::vector<std::string> kInstanceOrder = {
    "schema",       "commandId",  "deviceId",   "workerNodeId", "workspaceMountId", "runtimeGeneration",
    "flowRef",      "version",    "sourceDigest", "planDigest", "execDigest",       "bundleSha256",
    "appId",        "runId",      "permissionDigest", "humanDecision"};

// Unlike in the launch record, the members that may be omitted have their defaults in the array
// form too: fifteen values are accepted and `humanDecision` reads as none. The default of
// `commandId` covers only a member that is left out, so an explicit null is refused in both forms.
TEST_F(RequestBodies, InstanceRequest) {
    // `commandId` left out reads as the empty text, `humanDecision` as none.
    const Value read = with(kInstance, {{"commandId", ""}, {"humanDecision", Value()}});
    // `humanDecision` takes any JSON value. The object with a list and a null inside it has to
    // come back unchanged.
    const Value all =
        with(kInstance, {{"commandId", "cmd-3"}, {"humanDecision", parsed(R"({"approve":[true,null]})")}});
    // Stops just before `permissionDigest`, the 15th value and the last required one, so the
    // refusal is not about an omitted default.
    const std::string fourteen = array_of(all, kInstanceOrder, 14);
    // All sixteen values and then a stray one. The fault is met after the record is complete, as
    // in the other tables.
    std::string seventeen = array_of(all, kInstanceOrder, 16);
    seventeen.insert(seventeen.size() - 1, ",1");
    // Null is refused in the second place by the type of the value. `find` gives the zero-based
    // position i of the comma in `,null`, so the last letter of null is column i + 5.
    const std::string second_null = array_of(with(all, {{"commandId", Value()}}), kInstanceOrder, 16);
    const std::string names =
        "`schema`, `commandId`, `deviceId`, `workerNodeId`, `workspaceMountId`, `runtimeGeneration`, `flowRef`, "
        "`version`, `sourceDigest`, `planDigest`, `execDigest`, `bundleSha256`, `appId`, `runId`, "
        "`permissionDigest`, `humanDecision`";

    // The length in an array refusal is the place of the first required value that is missing, not
    // the number of values sent. For `["s"]` the second value falls back to its default and the
    // third is required, so the text says 2; for `[]` it says 0. As values of `humanDecision`,
    // false and an empty object stay distinct from none. In the row that goes one level too deep,
    // the 17 characters of `{"humanDecision":` and 127 brackets give column 144.
    check("/agent-runtime/instances/inst-1/stop", {
        {"required members only", compact(kInstance), 200, compact(read)},
        {"commandId empty, humanDecision null", compact(read), 200, compact(read)},
        {"every member", compact(all), 200, compact(all)},
        {"humanDecision an empty object", object_of(kInstance, {}, R"("humanDecision":{})"), 200,
         compact(with(read, {{"humanDecision", Value::object()}}))},
        {"humanDecision false", object_of(kInstance, {}, R"("humanDecision":false)"), 200,
         compact(with(read, {{"humanDecision", false}}))},
        {"escaped name", object_of(kInstance, {}, R"("\u0068umanDecision":[1])"), 200,
         compact(with(read, {{"humanDecision", parsed("[1]")}}))},
        {"array of 15", array_of(all, kInstanceOrder, 15), 200, compact(with(all, {{"humanDecision", Value()}}))},
        {"array of 16, last null", array_of(with(all, {{"humanDecision", Value()}}), kInstanceOrder, 16), 200,
         compact(with(all, {{"humanDecision", Value()}}))},
        {"array of 16", array_of(all, kInstanceOrder, 16), 200, compact(all)},
        {"126 levels inside humanDecision", object_of(kInstance, {}, "\"humanDecision\":" + nested_arrays(126)), 200,
         compact(with(read, {{"humanDecision", parsed(nested_arrays(126))}}))},
        {"empty object", "{}", 422, kData + "missing field `schema`" + at(2)},
        {"commandId null", R"({"commandId":null})", 422,
         kData + "commandId: invalid type: null, expected a string" + at(17)},
        {"humanDecision null, then again", R"({"humanDecision":null,"humanDecision":{}})", 422,
         kData + "duplicate field `humanDecision`" + at(37)},
        {"capital HumanDecision", R"({"HumanDecision":1})", 422,
         kData + "HumanDecision: unknown field `HumanDecision`, expected one of " + names + at(16)},
        {"a member of the node-result body", R"({"observedGraphDigest":][)", 422,
         kData + "observedGraphDigest: unknown field `observedGraphDigest`, expected one of " + names + at(22)},
        {"humanDecision not null", R"({"humanDecision":nul})", 400, kParse + "humanDecision: expected ident" + at(21)},
        {"127 levels inside humanDecision", "{\"humanDecision\":" + std::string(127, '['), 400,
         kParse + "humanDecision" + repeat("[0]", 126) + ": recursion limit exceeded" + at(144)},
        {"empty array", "[]", 422,
         kData + "invalid length 0, expected struct RuntimeInstanceRequest with 16 elements" + at(2)},
        {"array of one", R"(["s"])", 422,
         kData + "invalid length 2, expected struct RuntimeInstanceRequest with 16 elements" + at(5)},
        {"array of 14", fourteen, 422,
         kData + "invalid length 14, expected struct RuntimeInstanceRequest with 16 elements" + at(fourteen.size())},
        {"array of 17", seventeen, 400, kParse + "trailing characters" + at(seventeen.size() - 1)},
        {"second value null", second_null, 422,
         kData + "[1]: invalid type: null, expected a string" + at(second_null.find(",null") + 5)},
        {"null", "null", 422, kData + "invalid type: null, expected struct RuntimeInstanceRequest" + at(4)},
    });
    // Pause and resume read the same record.
    for (const char* action : {"pause", "resume"}) {
        // The record sent still has the stop request's text in `schema`. Both routes accept it,
        // which shows that the reader does not compare the schema with the action in the path.
        auto r = router_->post(std::string("/agent-runtime/instances/inst-1/") + action, compact(kInstance));
        EXPECT_EQ(r.status, 200) << action;
        EXPECT_EQ(r.body, compact(read)) << action;
    }
}

// Has a value for each of the eighteen names, so it serves the object and the array form without
// additions, and the reply to it equals its own compact form.
const Value kNodeResult = parsed(
    R"({"schema":"rovoze.agent-app.node-result-request.v1","commandId":"cmd-4","deviceId":"dev-1",)"
    R"("workerNodeId":"node-1","workspaceMountId":"wsm_1","runtimeGeneration":3,"flowRef":"flow-1","version":"1.0.0",)"
    R"("sourceDigest":"sd","planDigest":"pl","execDigest":"ex","bundleSha256":"bs","appId":"app-1","runId":"run-1",)"
    R"("permissionDigest":"pd","observedGraphDigest":"og","observedStatus":"paused","nodeId":"n1"})");
// `nodeId` comes last, so the array of seventeen values lacks just that member.
const std::vector<std::string> kNodeResultOrder = {
    "schema",       "commandId",  "deviceId",   "workerNodeId",     "workspaceMountId",    "runtimeGeneration",
    "flowRef",      "version",    "sourceDigest", "planDigest",     "execDigest",          "bundleSha256",
    "appId",        "runId",      "permissionDigest", "observedGraphDigest", "observedStatus", "nodeId"};

// There is no separate expected record here, as there is for launch and instance: what is sent in
// full comes back as it is, so `full` is body and reply in one.
TEST_F(RequestBodies, NodeResultRequest) {
    const std::string full = compact(kNodeResult);
    // The same names with empty contents, used both as the body and as the expected reply. It
    // shows that the reader asks for a member to be there and of the right type, not for its text
    // to say something.
    Value blank = kNodeResult;
    // The members are taken by reference, so the loop overwrites them in place. The generation has
    // to stay a number, because a text there is refused by type; 0 is the lowest value it can
    // have.
    for (auto& [name, value] : blank.as_object()) value = name == "runtimeGeneration" ? Value(std::uint64_t{0}) : "";
    const std::string seventeen = array_of(kNodeResult, kNodeResultOrder, 17);
    // Built from the complete array, so that the added 19th value is the only fault in it.
    std::string nineteen = array_of(kNodeResult, kNodeResultOrder, 18);
    nineteen.insert(nineteen.size() - 1, ",1");
    // Only the sixth value is changed, to the text "3". No other value in the record is that text,
    // so the `find` in the row cannot stop too early and the column it yields belongs to the
    // generation.
    const std::string text_generation =
        array_of(with(kNodeResult, {{"runtimeGeneration", "3"}}), kNodeResultOrder, 18);
    const std::string names =
        "`schema`, `commandId`, `deviceId`, `workerNodeId`, `workspaceMountId`, `runtimeGeneration`, `flowRef`, "
        "`version`, `sourceDigest`, `planDigest`, `execDigest`, `bundleSha256`, `appId`, `runId`, "
        "`permissionDigest`, `observedGraphDigest`, `observedStatus`, `nodeId`";

    check("/agent-runtime/instances/inst-1/node-result", {
        {"named form", full, 200, full},
        {"array form", array_of(kNodeResult, kNodeResultOrder, 18), 200, full},
        {"empty texts, generation 0", compact(blank), 200, compact(blank)},
        {"escaped name", object_of(kNodeResult, {"nodeId"}, R"("node\u0049d":"n1")"), 200, full},
        {"empty object", "{}", 422, kData + "missing field `schema`" + at(2)},
        {"every member and one more", object_of(kNodeResult, {}, R"("extra":1)"), 422,
         kData + "extra: unknown field `extra`, expected one of " + names + at(8)},
        {"capital NodeId", R"({"NodeId":"n1"})", 422,
         kData + "NodeId: unknown field `NodeId`, expected one of " + names + at(9)},
        {"appId twice", R"({"appId":"a","appId":"a"})", 422, kData + "duplicate field `appId`" + at(20)},
        {"nodeId null", R"({"nodeId":null})", 422, kData + "nodeId: invalid type: null, expected a string" + at(14)},
        {"generation 3e0", R"({"runtimeGeneration":3e0})", 422,
         kData + "runtimeGeneration: invalid type: floating point `3.0`, expected u64" + at(24)},
        {"array of 17", seventeen, 422,
         kData + "invalid length 17, expected struct RuntimeNodeResultRequest with 18 elements" +
             at(seventeen.size())},
        {"array of 19", nineteen, 400, kParse + "trailing characters" + at(nineteen.size() - 1)},
        {"sixth value a text", text_generation, 422,
         kData + "[5]: invalid type: string \"3\", expected u64" + at(text_generation.find("\"3\"") + 3)},
        {"true", "true", 422,
         kData + "invalid type: boolean `true`, expected struct RuntimeNodeResultRequest" + at(4)},
    });
}

// `n2` stands twice among the breakpoints, so the matching reply shows that repeats and their
// order are kept. `overrides` holds a nested object that has to come back whole.
const Value kRerun = parsed(
    R"({"schema":"rovoze.agent-app.rerun-request.v1","commandId":"cmd-5","deviceId":"dev-1","workerNodeId":"node-1",)"
    R"("workspaceMountId":"wsm_1","runtimeGeneration":3,"flowRef":"flow-1","version":"1.0.0","sourceDigest":"sd",)"
    R"("planDigest":"pl","execDigest":"ex","bundleSha256":"bs","appId":"app-1","runId":"run-1",)"
    R"("permissionDigest":"pd","observedGraphDigest":"og","observedStatus":"paused","stepId":"n1",)"
    R"("overrides":{"n1":{"retries":2}},"breakpoints":["n2","n2"]})");
// Twenty names with the two structured members last. In the array form `overrides` is therefore
// value `[18]` and `breakpoints` value `[19]`.
const std::vector<std::string> kRerunOrder = {
    "schema",       "commandId",  "deviceId",     "workerNodeId",     "workspaceMountId",    "runtimeGeneration",
    "flowRef",      "version",    "sourceDigest", "planDigest",       "execDigest",          "bundleSha256",
    "appId",        "runId",      "permissionDigest", "observedGraphDigest", "observedStatus", "stepId",
    "overrides",    "breakpoints"};

// The longest of the records, and one that mixes texts and a number with free JSON (`overrides`)
// and a list of texts (`breakpoints`). Free JSON may be null, while each element of the list is
// checked by type.
TEST_F(RequestBodies, RerunRequest) {
    const std::string full = compact(kRerun);
    // An empty list is accepted for `breakpoints`, but leaving the member out is not: it has no
    // default.
    const std::string no_breakpoints = object_of(kRerun, {"breakpoints"});
    // Lacks two members to show which one is named. The refusal follows the declared order, so it
    // is `commandId`, the second name, and not `version`, the eighth, although `version` is the
    // first one dropped here.
    const std::string two_absent = object_of(kRerun, {"version", "commandId"});
    // Stops before `breakpoints`, which is required in the array form as well.
    const std::string nineteen = array_of(kRerun, kRerunOrder, 19);
    std::string twenty_one = array_of(kRerun, kRerunOrder, 20);
    // The new text goes in before the last character, the closing bracket, so the array stays well
    // formed and is only one value too long.
    twenty_one.insert(twenty_one.size() - 1, ",1");
    // Here too the text "3" occurs once in the whole array, so the position found in the row is
    // that of the sixth value.
    const std::string text_generation = array_of(with(kRerun, {{"runtimeGeneration", "3"}}), kRerunOrder, 20);
    const std::string names =
        "`schema`, `commandId`, `deviceId`, `workerNodeId`, `workspaceMountId`, `runtimeGeneration`, `flowRef`, "
        "`version`, `sourceDigest`, `planDigest`, `execDigest`, `bundleSha256`, `appId`, `runId`, "
        "`permissionDigest`, `observedGraphDigest`, `observedStatus`, `stepId`, `overrides`, `breakpoints`";

    // A fault inside a list is reported with its place: in `{"breakpoints":["node-a",2]}` the 2 is
    // element 1, counted from 0, and stands at column 26. A text that is cut off is a fault of
    // syntax even though the member's type is right, and its column, 17, is the length of the
    // input. In the last row the 13 characters of `{"overrides":` and 127 brackets give column
    // 140, and the path shows the 126 arrays that were entered before the limit.
    check("/agent-runtime/instances/inst-1/rerun", {
        {"named form", full, 200, full},
        {"array form", array_of(kRerun, kRerunOrder, 20), 200, full},
        {"escaped name", object_of(kRerun, {"stepId"}, R"("\u0073tepId":"n1")"), 200, full},
        {"overrides null, no breakpoints",
         object_of(kRerun, {"overrides", "breakpoints"}, R"("overrides":null,"breakpoints":[])"), 200,
         compact(with(kRerun, {{"overrides", Value()}, {"breakpoints", Value::array()}}))},
        {"schema a number", R"({"schema":5})", 422,
         kData + "schema: invalid type: integer `5`, expected a string" + at(11)},
        {"empty object", "{}", 422, kData + "missing field `schema`" + at(2)},
        {"without breakpoints", no_breakpoints, 422,
         kData + "missing field `breakpoints`" + at(no_breakpoints.size())},
        {"first absent in declared order", two_absent, 422,
         kData + "missing field `commandId`" + at(two_absent.size())},
        {"breakpoint not a text", R"({"breakpoints":["node-a",2]})", 422,
         kData + "breakpoints[1]: invalid type: integer `2`, expected a string" + at(26)},
        {"generation -1", R"({"runtimeGeneration":-1})", 422,
         kData + "runtimeGeneration: invalid value: integer `-1`, expected u64" + at(23)},
        {"capital StepId", R"({"StepId":"n1"})", 422,
         kData + "StepId: unknown field `StepId`, expected one of " + names + at(9)},
        {"array of 19", nineteen, 422,
         kData + "invalid length 19, expected struct RuntimeRerunRequest with 20 elements" + at(nineteen.size())},
        {"array of 21", twenty_one, 400, kParse + "trailing characters" + at(twenty_one.size() - 1)},
        {"sixth value a text", text_generation, 422,
         kData + "[5]: invalid type: string \"3\", expected u64" + at(text_generation.find("\"3\"") + 3)},
        {"a string", R"("x")", 422, kData + "invalid type: string \"x\", expected struct RuntimeRerunRequest" + at(3)},
        {"cut off in a value", R"({"schema":"rovoze)", 400, kParse + "schema: EOF while parsing a string" + at(17)},
        {"128 levels", "{\"overrides\":" + std::string(127, '['), 400,
         kParse + "overrides" + repeat("[0]", 126) + ": recursion limit exceeded" + at(140)},
    });
}

}  // namespace
}  // namespace rediru::capability::testing
