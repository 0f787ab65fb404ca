// Digest vectors, each cross-checked once with sha256sum over the exact label, zero bytes and parts.
#include <gtest/gtest.h>

#include "rovoze_capability/model/digests.hpp"
#include "sample_records.hpp"

namespace rediru::capability {
namespace {

// The digest is computed while the table is being filled; the loop at the end only compares texts.
struct Vector {
    const char* what;
    std::string computed;
    const char* expected;
};

TEST(Digests, MatchIndependentlyComputedVectors) {
    // The graph needs a name because runtime_graph_digest takes a pointer, where nullptr means
    // that there is no graph.
    const fdn::json::Value graph = samples::graph();
    // Used twice: compared in its own row and passed on as the first input of plan_key. If the
    // lineage digest changes, both rows fail, and the lineage row is the one to look at first.
    const std::string lineage = lineage_key("t1", "p1", "task1", "ws_1", "dev1", "node1");
    // The lists stand in the order tools, network, workspace, secrets. After trimming, the second
    // and third tools are both `a`, the last one having ended in U+2003, a space of three bytes.
    RuntimePermissionCeiling messy{{" b", "a", "a\xE2\x80\x83"}, {"127.0.0.1:8080"}, {"src/**", "src/**"}, {}};
    // The rows at the end show that the borders between parts count: ab|c, a|bc and abc join to
    // the same text but have three different digests, and one empty part differs from two. Without
    // this, a character could move from one field into the next unnoticed.
    const Vector vectors[] = {
        {"request", request_digest("POST", "/api/rovoze/zuzod/app1/run", "{\"a\":1}"),
         "adf42027d0f6687c5ac4a673c2379669aaf78f850b8c6d4059777056753b661e"},
        {"request, empty path and body", request_digest("GET", "", ""),
         "6ca9c9a1615420fa1d27c3d214c412edfa42983ad5e867c938a056eb789b54b0"},
        {"resource", resource_digest("t1", "p1", "task1", "ws_1", "rediru.zuzod_run", "re-diru:ws_1:rediru.zuzod_run"),
         "610dfed43775088880d93ebeedd14f2550dacbf423a3568af00dc3b91f925143"},
        {"stable lease key", stable_lease_key("t1", "p1", "task1", "ws_1", "lease_1"),
         "4005e9939dcf17a272d02955771a7d56afe2f9f76e848d632076cf2d0e219837"},
        {"response", response_digest(200, "{\"ok\":true}"),
         "4b71137a5357156cbe670a7fe9bcb34cf40d89e3072dea4ce311c4b0d11113e7"},
        {"response, empty body", response_digest(204, ""),
         "afcaece7fe86e6e84561ced0068c6867bf91c770729cf32b61524ef310ac835e"},
        {"empty ceiling", permission_ceiling_digest({}).value(),
         "b816e29ef63974462700f1da0064187eb56b8ed3160bcb1c48262ad838fafa01"},
        {"ceiling, normalised", permission_ceiling_digest(samples::ceiling()).value(),
         "0b87495b6b78cacb0e69ef160b8e5efba2d564f97b53a66381a0106c1bd28c39"},
        {"command idempotency", command_idempotency_digest("t1", "task1", "cmd1", "claim1", 7),
         "91450759ea1cfd25f9101682c5f157e76068bc7f9781a1234867c0e320b0eb7d"},
        {"lineage", lineage, "5a1bd846b8c1add5e207d19bf261c3cb216c19fe04c26493b6ed2c88c15de638"},
        {"plan key", plan_key(lineage, "flow1", "1.0.0", 3),
         "2846f4331a61144a4eb2c53798e9a6c7d1b215d1096897908acaf77dacd520be"},
        {"terminal command", terminal_command_key("plan", "cmd1"),
         "43cc4a6545fa2778ece1f4440c390fc1cbb8c8c79e5b7ff433d1c30f22851355"},
        {"no graph", runtime_graph_digest(nullptr), "c72f160489f982dbd94b78e5c14bc91fe97d2035e64b55e640fc70fbae265344"},
        {"graph", runtime_graph_digest(&graph), "acd56d43a22fd72a088a1f7c5818c0fa8fef14acf8701825b52ea7904351d036"},
        {"node detail", node_detail_digest(samples::node_detail()),
         "05b25b7fcc0f85455fa287e903ce793e9357b3775535b3bc58796b2ebc428a67"},
        {"parts ab|c", capability_digest("lbl", {"ab", "c"}),
         "59019d1c02aabdb1e04abc010fe95194d4008ff46d2b7ab261e6b3c1ed144f0d"},
        {"parts a|bc", capability_digest("lbl", {"a", "bc"}),
         "de81aed889a3237b91cdc19a6d5292394c496c5754bdddb819ff4db2b60bdac2"},
        {"part abc", capability_digest("lbl", {"abc"}),
         "806dcc52c31cfbcffc0f041c5322f4c6031e6e27022759b5d9d3846d3d3a7b1e"},
        {"one empty part", capability_digest("lbl", {""}),
         "ca7eef55cf3e92e75494e024068fca5752115e69a85a06626f8eba83767d9859"},
        {"two empty parts", capability_digest("lbl", {"", ""}),
         "1a97f12e9891233f0eb4958e6889f46c9b76a9e877c6170a2cef058e25aab90a"},
    };
    for (const auto& v : vectors) EXPECT_EQ(v.computed, v.expected) << v.what;
    // Order, repeats and white space around entries do not change the ceiling digest.
    RuntimePermissionCeiling same = samples::ceiling();
    // Trimming leaves `shell`, `fs.read` and `shell`, and the repeat counts once, so two tools
    // remain.
    same.tools = {"shell ", "\tfs.read", "shell"};
    EXPECT_EQ(permission_ceiling_digest(same).value(), samples::kCeilingDigest);
    // No vector is given for this one; it only shows that such a ceiling is accepted and not
    // refused.
    EXPECT_TRUE(permission_ceiling_digest(messy).has_value());
}

// Puts one bad entry into a single list per case. The text names the list the entry was in, but
// does not repeat the entry itself.
TEST(Digests, CeilingEntriesAreCheckedBeforeHashing) {
    struct Case {
        const char* what;
        RuntimePermissionCeiling ceiling;
        const char* error;  // nullptr: accepted
    };
    // The limit of 512 bytes applies after trimming: two blanks before and one after make 515
    // bytes, which pass, while 513 bytes of text do not.
    const std::string exactly_512(512, 'x');
    // An entry that is nothing but white space is empty once trimmed and is refused. Control
    // characters count as faults only inside the entry: the tab in `src\t/x` is refused, while the
    // leading tab of `\tfs.read` in the test above is trimmed away. C2 85 is U+0085, a control
    // character written as two bytes.
    const Case cases[] = {
        {"513 bytes", {{std::string(513, 'x')}, {}, {}, {}}, "permissionCeiling.tools contains an invalid value"},
        {"512 bytes after trimming", {{"  " + exactly_512 + " "}, {}, {}, {}}, nullptr},
        {"white space only", {{}, {" \xE2\x80\x83 "}, {}, {}}, "permissionCeiling.network contains an invalid value"},
        {"inner tab", {{}, {}, {"src\t/x"}, {}}, "permissionCeiling.workspace contains an invalid value"},
        {"C1 control", {{}, {}, {}, {"a\xC2\x85z"}}, "permissionCeiling.secrets contains an invalid value"},
        {"DEL", {{"a\x7fz"}, {}, {}, {}}, "permissionCeiling.tools contains an invalid value"},
    };
    for (const auto& c : cases) {
        auto digest = permission_ceiling_digest(c.ceiling);
        // An accepted row must end here, as the checks below read the error of a refusal.
        if (!c.error) {
            EXPECT_TRUE(digest.has_value()) << c.what;
            continue;
        }
        ASSERT_FALSE(digest.has_value()) << c.what;
        EXPECT_EQ(digest.error().text, c.error) << c.what;
        EXPECT_EQ(digest.error().status, 400);
        EXPECT_EQ(digest.error().code, "AGENT_RUNTIME_PERMISSION_INVALID");
    }
}

// Lists without entries are written as `[]` and not left out, and the names come out sorted, with
// `network` before `tools`, although `tools` is the first field of the record.
TEST(Digests, CeilingCanonicalBytesHaveTheFixedShape) {
    EXPECT_EQ(fdn::json::canonical_bytes(encode_permission_ceiling({})),
              "{\"network\":[],\"secrets\":[],\"tools\":[],\"workspace\":[]}");
}

}  // namespace
}  // namespace rediru::capability
