// The query strings of the two agent-runtime GET routes through the real server: one conformance
// table per record, each row with its exact status and reply (the refusal's text, or the value form
// of the record that reached the handler).
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "body_rows.hpp"
#include "codec_router.hpp"

namespace rediru::capability::testing {
namespace {

class QueryStrings : public CodecRouterTest {
protected:
    static void check(const std::string& path, const std::vector<CodecRow>& rows) {
        // The query is joined to the path as it stands, so a row brings its own `?`, and an empty
        // text requests the bare path.
        check_rows(rows, [&](const std::string& query) { return router_->get(path + query); });
    }
};

// "?name=value&..." in `order`, leaving out `drop`, then `more`.
std::string query_of(const Value& base, const std::vector<std::string>& order,
                     std::initializer_list<std::string_view> drop = {}, const std::string& more = "") {
    // Values go in without percent-encoding. That works because the texts in the sample records
    // hold only letters, digits, dots, hyphens and underscores; a value with `&`, `+` or `%` would
    // be read as something else.
    std::string q;
    for (const auto& name : order) {
        if (std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
        // The result of `find` is dereferenced unchecked, so each name that is not dropped must be
        // a member of `base`.
        const Value& v = *base.find(name);
        q += (q.empty() ? "?" : "&") + name + "=" + (v.is_string() ? v.as_string() : compact(v));
    }
    // `more` is added as given and has to begin with `&`, as the `?` was already written with the
    // first member.
    return q + more;
}

const Value kSnapshot = parsed(
    R"({"schema":"rovoze.agent-app.snapshot-request.v1","commandId":"cmd-6","deviceId":"dev-1",)"
    R"("workerNodeId":"node-1","workspaceMountId":"wsm_1","runtimeGeneration":3,"flowRef":"flow-1","version":"1.0.0",)"
    R"("sourceDigest":"sd","planDigest":"pl","execDigest":"ex","bundleSha256":"bs","appId":"app-1","runId":"run-1",)"
    R"("permissionDigest":"pd"})");
// Kept apart from the record because the order in which a `Value` prints its members need not be
// the declared one. The refusal of an unknown name lists the members in this same order.
const std::vector<std::string> kSnapshotOrder = {
    "schema",     "commandId",  "deviceId",     "workerNodeId", "workspaceMountId", "runtimeGeneration",
    "flowRef",    "version",    "sourceDigest", "planDigest",   "execDigest",       "bundleSha256",
    "appId",      "runId",      "permissionDigest"};

// Pieces are read from left to right and the first fault ends the reading; a missing member is
// looked for only after the last piece. That is why `?Schema=x` is refused for its name and
// `?schema=a&schema=a` as a duplicate, although both lack nearly every member.
TEST_F(QueryStrings, SnapshotQuery) {
    const std::string full = compact(kSnapshot);
    // Moves the generation to the end of the query with a raw text in place of the 3, so a row can
    // give spellings that no JSON number could produce.
    auto generation = [&](const std::string& text) {
        return query_of(kSnapshot, kSnapshotOrder, {"runtimeGeneration"}, "&runtimeGeneration=" + text);
    };
    auto read_with = [&](std::initializer_list<std::pair<const char*, Value>> changes) {
        return compact(with(kSnapshot, changes));
    };
    // A `+` in a query stands for a blank, so `+7` arrives as a blank and 7 and is refused, while
    // `%2B7` arrives as +7 and reads as 7. The largest value is 18446744073709551615, and one more
    // is too large. For twenty nines and an `x` the twentieth digit already overflows, so the `x`
    // is not reached. Among the decoded values `%65` is an e inside a name, `%zz` stays as
    // written, and the lone byte `%FF` becomes the replacement character.
    check("/agent-runtime/instances/inst-1/snapshot", {
        {"every member", query_of(kSnapshot, kSnapshotOrder), 200, full},
        {"empty pieces skipped", "?&" + query_of(kSnapshot, kSnapshotOrder).substr(1) + "&&", 200, full},
        {"generation %2B7", generation("%2B7"), 200, read_with({{"runtimeGeneration", Value(std::uint64_t{7})}})},
        {"generation 007", generation("007"), 200, read_with({{"runtimeGeneration", Value(std::uint64_t{7})}})},
        {"generation u64 max", generation("18446744073709551615"), 200,
         read_with({{"runtimeGeneration", Value(std::uint64_t{18446744073709551615ull})}})},
        {"decoded values", query_of(kSnapshot, kSnapshotOrder, {"schema", "flowRef", "version", "appId", "runId"},
                                    "&sch%65ma=a%26b%3Dc&flowRef=%zz&version=1+0&appId=%FF&runId"),
         200,
         read_with({{"schema", "a&b=c"}, {"flowRef", "%zz"}, {"version", "1 0"}, {"appId", "\xEF\xBF\xBD"},
                    {"runId", ""}})},
        {"no query string", "", 400, kQuery + "missing field `schema`"},
        {"nothing after ?", "?", 400, kQuery + "missing field `schema`"},
        {"without appId", query_of(kSnapshot, kSnapshotOrder, {"appId"}), 400, kQuery + "missing field `appId`"},
        {"schema twice", "?schema=a&schema=a", 400, kQuery + "duplicate field `schema`"},
        {"undeclared name before anything missing", "?Schema=x", 400,
         kQuery + "unknown field `Schema`, expected one of `schema`, `commandId`, `deviceId`, `workerNodeId`, "
                  "`workspaceMountId`, `runtimeGeneration`, `flowRef`, `version`, `sourceDigest`, `planDigest`, "
                  "`execDigest`, `bundleSha256`, `appId`, `runId`, `permissionDigest`"},
        {"generation +7 (a blank once decoded)", generation("+7"), 400, kQuery + "invalid digit found in string"},
        {"generation -1", generation("-1"), 400, kQuery + "invalid digit found in string"},
        {"generation 1.0", generation("1.0"), 400, kQuery + "invalid digit found in string"},
        {"generation %2B alone", generation("%2B"), 400, kQuery + "invalid digit found in string"},
        {"generation empty", generation(""), 400, kQuery + "cannot parse integer from empty string"},
        {"generation above u64", generation("18446744073709551616"), 400,
         kQuery + "number too large to fit in target type"},
        {"too large before a bad digit", generation("99999999999999999999x"), 400,
         kQuery + "number too large to fit in target type"},
    });
}

// Fourteen members, with `operation` but without the `commandId` and `runId` of the snapshot
// record. The command's id appears only in the path, and the reply does not repeat it.
const Value kReceipt = parsed(
    R"({"schema":"rovoze.agent-app.receipt-query.v1","operation":"launch","deviceId":"dev-1","workerNodeId":"node-1",)"
    R"("workspaceMountId":"wsm_1","runtimeGeneration":3,"flowRef":"flow-1","version":"1.0.0","sourceDigest":"sd",)"
    R"("planDigest":"pl","execDigest":"ex","bundleSha256":"bs","appId":"app-1","permissionDigest":"pd"})");
const std::vector<std::string> kReceiptOrder = {
    "schema",  "operation", "deviceId",   "workerNodeId", "workspaceMountId", "runtimeGeneration", "flowRef",
    "version", "sourceDigest", "planDigest", "execDigest", "bundleSha256", "appId", "permissionDigest"};

// This record differs from the snapshot in that four members may be left out: `planDigest`,
// `execDigest`, `bundleSha256` and `appId`. The others stay required, as the row without
// `permissionDigest` shows.
TEST_F(QueryStrings, ReceiptQuery) {
    const std::string full = compact(kReceipt);
    // The one expected reply for members left out, given as `name=` and given as a bare name. Once
    // read, the three cannot be told apart.
    const std::string defaults_empty =
        compact(with(kReceipt, {{"planDigest", ""}, {"execDigest", ""}, {"bundleSha256", ""}, {"appId", ""}}));
    // A default does not make a repeat acceptable: the full query already has `appId=app-1`, so a
    // second, empty `appId` is refused as a duplicate. Names are checked against this record
    // alone, so `runId` is unknown here although the snapshot query takes it.
    check("/agent-runtime/commands/cmd-7/receipt", {
        {"every member", query_of(kReceipt, kReceiptOrder), 200, full},
        {"without the four defaulted members",
         query_of(kReceipt, kReceiptOrder, {"planDigest", "execDigest", "bundleSha256", "appId"}), 200,
         defaults_empty},
        {"defaulted members given empty",
         query_of(kReceipt, kReceiptOrder, {"planDigest", "execDigest", "bundleSha256", "appId"},
                  "&planDigest=&execDigest&bundleSha256=&appId"),
         200, defaults_empty},
        {"no query string", "", 400, kQuery + "missing field `schema`"},
        {"without permissionDigest", query_of(kReceipt, kReceiptOrder, {"permissionDigest"}), 400,
         kQuery + "missing field `permissionDigest`"},
        {"a defaulted member twice", query_of(kReceipt, kReceiptOrder, {}, "&appId="), 400,
         kQuery + "duplicate field `appId`"},
        {"a member of the snapshot query", "?runId=r", 400,
         kQuery + "unknown field `runId`, expected one of `schema`, `operation`, `deviceId`, `workerNodeId`, "
                  "`workspaceMountId`, `runtimeGeneration`, `flowRef`, `version`, `sourceDigest`, `planDigest`, "
                  "`execDigest`, `bundleSha256`, `appId`, `permissionDigest`"},
        {"generation +7", query_of(kReceipt, kReceiptOrder, {"runtimeGeneration"}, "&runtimeGeneration=+7"), 400,
         kQuery + "invalid digit found in string"},
    });
}

}  // namespace
}  // namespace rediru::capability::testing
