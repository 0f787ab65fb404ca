// The map members of the authority state file that hold the stored records: keys taken as they
// stand, a repeated key replacing the earlier entry, counters as unsigned integers.
#include <gtest/gtest.h>

#include "rovoze_capability/state/runtime_maps.hpp"
#include "sample_records.hpp"

namespace rediru::capability {
namespace {

using fdn::json::Writer;

// The members as the state document holds them (the document itself is the state file's record).
struct Maps {
    std::map<std::string, std::uint64_t> claim_epochs;
    CommandTombstoneMap tombstones;
    ChallengeMap challenges;
};

// Defaulted members may be absent and then stay empty, but a null in their place is still refused,
// as the cases below show. The tombstone and challenge maps pass on the record that reads their
// values; the epochs need none.
constexpr auto kMaps = fdn::json::record<Maps>(
    "PersistedAuthorityState", fdn::json::Lenient, fdn::json::member<&Maps::claim_epochs>("claimEpochs").defaulted(),
    fdn::json::member<&Maps::tombstones>("runtimeCommandTombstones", kRuntimeCommandTombstone).defaulted(),
    fdn::json::member<&Maps::challenges>("challenges", kChallengeRecord).defaulted());

// Text that is read without error returns a marker, so an unexpected success fails the comparison
// with a readable value. The read options must match those of the reading test.
std::string read_error(const std::string& text) {
    auto r = fdn::json::read_record(text, kMaps, {fdn::json::Input::Text, false, true});
    return r ? std::string("<read>") : r.error().text();
}

TEST(RuntimeMaps, ReadAndWriteByKey) {
    const std::string tombstone = samples::fixture("tombstone_plan.json");
    const std::string challenge = samples::fixture("challenge.json");
    // The key k1 comes twice, first with the launch record and then with the plan record, and the
    // plan must win. Likewise c goes from 0 to 3. The value of b is 2^64 - 1, the largest a u64
    // holds, and the empty string is a valid key.
    auto maps = fdn::json::read_record(
        "{\"runtimeCommandTombstones\":{\"k2\":" + tombstone + ",\"k1\":" + samples::fixture("tombstone_launch.json") +
            ",\"k1\":" + tombstone +
            "},\"claimEpochs\":{\"c\":0,\"b\":18446744073709551615,\"c\":3},\"challenges\":{\"\":" + challenge + "}}",
        kMaps, {fdn::json::Input::Text, false, true});
    ASSERT_TRUE(maps) << maps.error().text();
    EXPECT_EQ(maps->claim_epochs, (std::map<std::string, std::uint64_t>{{"b", 18446744073709551615ull}, {"c", 3}}));
    ASSERT_EQ(maps->tombstones.size(), 2u);
    EXPECT_EQ(maps->tombstones.at("k1"), samples::plan_tombstone());
    EXPECT_EQ(maps->challenges.at(""), samples::challenge());

    Writer w(Writer::Style::Indented);
    write_command_tombstones(w, maps->tombstones);
    const std::string written = w.take();
    // The input had k2 first; the writer puts the entries out in key order.
    EXPECT_LT(written.find("\"k1\""), written.find("\"k2\""));
    // An empty document is valid and gives empty maps.
    EXPECT_EQ(fdn::json::read_record("{}", kMaps, {fdn::json::Input::Text, false, true})->tombstones.size(), 0u);
}

TEST(RuntimeMaps, RefuseWhatIsNotAMap) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // Scalars are reported at their last character: in the first case null fills columns 29 to 32.
    // The list is refused before its bracket is consumed, so column 15 is the colon in front of
    // it. A negative integer is a wrong value, while a fraction or null is a wrong type.
    const Case cases[] = {
        {"tombstones null", "{\"runtimeCommandTombstones\":null}",
         "invalid type: null, expected a map at line 1 column 32"},
        {"epochs as list", "{\"claimEpochs\":[]}", "invalid type: sequence, expected a map at line 1 column 15"},
        {"epoch -1", "{\"claimEpochs\":{\"a\":-1}}", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
        {"epoch 1.5", "{\"claimEpochs\":{\"a\":1.5}}",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
        {"epoch null", "{\"claimEpochs\":{\"a\":null}}", "invalid type: null, expected u64 at line 1 column 24"},
        {"tombstone null", "{\"runtimeCommandTombstones\":{\"k\":null}}",
         "invalid type: null, expected struct RuntimeCommandTombstone at line 1 column 37"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.what;
}

}  // namespace
}  // namespace rediru::capability
