// The stored records are written byte for byte as the golden files hold them.
#include <functional>

#include <gtest/gtest.h>

#include "rovoze_capability/model/digests.hpp"
#include "rovoze_capability/state/runtime_maps.hpp"
#include "sample_records.hpp"

namespace rediru::capability {
namespace {

using fdn::json::Writer;

// Runs a serializer on an indented writer and returns the finished text, so that functions which
// only write into a Writer can be compared as strings.
std::string pretty(const std::function<void(Writer&)>& write) {
    Writer w(Writer::Style::Indented);
    write(w);
    return w.take();
}

struct GoldenCase {
    // Both the fixture to load and the label shown when the row fails.
    const char* file;
    std::function<void(Writer&)> write;
};

// To cover another record, add a fixture and a row whose lambda passes a fixed sample to its
// serializer.
TEST(WrittenForms, RecordsMatchTheirGoldenFiles) {
    const GoldenCase cases[] = {
        {"plan_record_minimal.json", [](Writer& w) { serialize_runtime_plan_record(w, samples::minimal_record()); }},
        {"plan_record_full.json", [](Writer& w) { serialize_runtime_plan_record(w, samples::full_record()); }},
        {"plan_intent.json", [](Writer& w) { serialize_runtime_plan_intent(w, samples::intent()); }},
        {"tombstone_plan.json", [](Writer& w) { serialize_command_tombstone(w, samples::plan_tombstone()); }},
        {"tombstone_launch.json", [](Writer& w) { serialize_command_tombstone(w, samples::launch_tombstone()); }},
        {"challenge.json", [](Writer& w) { serialize_challenge_record(w, samples::challenge()); }},
        {"revocation.json", [](Writer& w) { serialize_revocation_record(w, samples::revocation()); }},
        {"receipt.json", [](Writer& w) { serialize_capability_receipt(w, samples::closed_receipt()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string golden = samples::fixture(c.file);
        // Stops on an empty fixture, so the comparison below has real text to work against.
        ASSERT_FALSE(golden.empty());
        // Plain string equality, so indentation, member order and the end of the file count as
        // well as the values.
        EXPECT_EQ(pretty(c.write), golden);
    }
}

// Recomputes the digest from the graph held in the envelope and compares it with the stored one,
// so the record can be checked from its own contents.
TEST(WrittenForms, TombstoneKeepsTheGraphItsDigestCoversAndDropsTheBundle) {
    const auto t = samples::plan_tombstone();
    // Must be fatal, because the next line dereferences the optional.
    ASSERT_TRUE(t.envelope.runtime_graph.has_value());
    EXPECT_EQ(runtime_graph_digest(&*t.envelope.runtime_graph), t.envelope.graph_digest);
    EXPECT_FALSE(t.envelope.bundle_base64.has_value());
    EXPECT_EQ(t.updated_at, t.envelope.observed_at);
    EXPECT_EQ(t.schema, kCommandTombstoneSchema);
}

// Absence has two forms: a revocation leaves the `scope` member out altogether, while a receipt
// keeps its members and writes null.
TEST(WrittenForms, OptionalMembersTakeTheirFixedAbsentForms) {
    RevocationRecord no_scope = samples::revocation();
    no_scope.scope.reset();
    const std::string revocation = pretty([&](Writer& w) { serialize_revocation_record(w, no_scope); });
    // Searches the whole text and not only member names, so no value in the sample may contain
    // "scope" either.
    EXPECT_EQ(revocation.find("scope"), std::string::npos);

    const CapabilityReceipt pending = samples::pending_receipt();
    const std::string receipt = pretty([&](Writer& w) { serialize_capability_receipt(w, pending); });
    // The pattern has a blank after the colon, as the indented style writes it; compact text would
    // not match.
    for (const char* member :
         {"finishedAt", "responseStatus", "responseDigest", "responseBody", "contentType", "evidenceDigest"})
        EXPECT_NE(receipt.find("\"" + std::string(member) + "\": null"), std::string::npos) << member;

    // Maps are written in key byte order whatever the insertion order; empty maps as {}.
    EpochMap epochs{{"b", 2}, {"B", 1}, {"a", 18446744073709551615ull}};
    // "B" is byte 0x42 and "a" is 0x61, so the capital comes first. The value of "a" is 2^64 - 1,
    // the largest 64-bit count, and must keep all its digits.
    EXPECT_EQ(pretty([&](Writer& w) { pretty_entry_u64_map(w, epochs); }),
              "{\n  \"B\": 1,\n  \"a\": 18446744073709551615,\n  \"b\": 2\n}");
    // Even in the indented style an empty map has no line break between its braces.
    EXPECT_EQ(pretty([](Writer& w) { write_command_tombstones(w, {}); }), "{}");
}

// This form is built as a JSON value and then printed compactly. Members stand in key order at
// each level, and an absent optional stays in the output as null.
TEST(WrittenForms, NodeDetailValueFormWritesNoneAsNull) {
    RuntimeNodeDetail d = samples::node_detail();
    d.duration_ms.reset();
    // No error still gives an `error` object, with `present` false and `code` null.
    d.error = {false, std::nullopt};
    EXPECT_EQ(fdn::json::to_compact(encode_run_node(d)),
              "{\"artifacts\":{\"count\":1},\"durationMs\":null,\"error\":{\"code\":null,\"present\":false},"
              "\"inputs\":{\"available\":true,\"fieldCount\":2},\"live\":false,\"nodeId\":\"n1\","
              "\"outputs\":{\"available\":false,\"fieldCount\":0},\"review\":{\"present\":false,\"status\":null},"
              "\"runId\":\"run1\",\"schemaVersion\":\"lw-agent.rovoze-runtime-node-detail.v1\","
              "\"status\":\"succeeded\",\"title\":\"Build\",\"type\":\"task\"}");
}

}  // namespace
}  // namespace rediru::capability
