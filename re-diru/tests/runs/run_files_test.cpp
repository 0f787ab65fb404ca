// What the service writes into a run folder: the run id's form, the run record's end and the event
// lines, over files laid out here.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/time.hpp"
#include "runs/run_files.hpp"
#include "support/git_fixture.hpp"
#include "support/seams.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace rediru;
using namespace rediru::testing;

// Pins down the exact text that run ids, finalized run records and appended event lines take.
// Times come from fixed RFC 3339 strings, either passed straight to the id function or held by a
// manual clock, so expected values can be written out in full. The text given to the helper below
// has to be valid, as its parse result is used unchecked. The record and event tests share a
// fixture with a new, empty run folder for each test.
Instant at(const char* text) { return fdn::parse_rfc3339(text)->instant; }

// The suffix is the low 16 bits of the microseconds plus the attempt, XORed with the process id
// and printed with at least four hex digits. For the first case 0xE240 ^ 0x3F2A = 0xDD6A; attempt
// 1 gives 0xE241 and so dd6b.
TEST(RunId, FormOfTheIdAndItsOtherIdsOfTheSameSecond) {
    struct Case {
        const char* time;
        std::uint32_t pid;
        std::uint32_t attempt;
        const char* id;
    } cases[] = {
        // 123456 µs: low 16 bits 0xE240.
        {"2025-03-14T08:15:02.123456789Z", 0x3f2a, 0, "run_20250314T081502Z_dd6a"},
        {"2025-03-14T08:15:02.123456789Z", 0x3f2a, 1, "run_20250314T081502Z_dd6b"},
        {"2025-03-14T08:15:02Z", 0x12, 0, "run_20250314T081502Z_0012"},
        // The high bits of a large process id stay.
        {"2025-03-14T08:15:02.000001Z", 0x123456, 0, "run_20250314T081502Z_123457"},
        // 0xFFFF µs plus one wraps within the low 16 bits.
        {"2025-03-14T08:15:02.065535Z", 0x10000, 1, "run_20250314T081502Z_10000"},
        {"1969-12-31T23:59:59.5Z", 0xab, 0, "run_19691231T235959Z_00ab"},
    };
    // In the 1969 case the half second adds nothing to the suffix: 500,000 µs would turn 00ab into
    // a18b.
    for (const auto& c : cases) EXPECT_EQ(make_run_id(at(c.time), c.pid, c.attempt), c.id) << c.time;
}

class RunFolder : public ::testing::Test {
protected:
    fdn::test::TempDir tmp;
    // Built from tmp, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    fs::path dir = tmp / "run";
    ManualClock clock{at("2025-03-14T08:15:02.5Z")};
    void SetUp() override { fs::create_directories(dir); }
    std::string record() const { return read_file(dir / "run.json"); }
};

// Only a terminal status leaves the file alone. A missing or unparsable record is started afresh,
// and other objects keep their remaining members.
TEST_F(RunFolder, FinalizingARecord) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nothing: no run.json
        // Without a new error the record keeps the one it had, as "old" shows.
        std::optional<std::string> error;
        const char* after;
    } cases[] = {
        {"terminal status kept byte for byte", R"({"status":"completed", "x":1})", "e", R"({"status":"completed", "x":1})"},
        {"no record", std::nullopt, "e",
         "{\n  \"endedAt\": \"2025-03-14T08:15:02.500+00:00\",\n  \"error\": \"e\",\n  \"errorCode\": \"C\",\n"
         "  \"status\": \"cancelled\",\n  \"terminatedBy\": \"control-plane\"\n}"},
        {"not JSON", "{", "e",
         "{\n  \"endedAt\": \"2025-03-14T08:15:02.500+00:00\",\n  \"error\": \"e\",\n  \"errorCode\": \"C\",\n"
         "  \"status\": \"cancelled\",\n  \"terminatedBy\": \"control-plane\"\n}"},
        {"another letter case is no terminal status; an earlier error stays",
         R"({"status":"Completed","error":"old","runner":{"k":[]}})", std::nullopt,
         "{\n  \"endedAt\": \"2025-03-14T08:15:02.500+00:00\",\n  \"error\": \"old\",\n  \"errorCode\": \"C\",\n"
         "  \"runner\": {\n    \"k\": []\n  },\n  \"status\": \"cancelled\",\n  \"terminatedBy\": \"control-plane\"\n}"},
        {"a number is no status", R"({"status":1})", "e",
         "{\n  \"endedAt\": \"2025-03-14T08:15:02.500+00:00\",\n  \"error\": \"e\",\n  \"errorCode\": \"C\",\n"
         "  \"status\": \"cancelled\",\n  \"terminatedBy\": \"control-plane\"\n}"},
        {"an array is written back as it is", "[1,{}]", "e", "[\n  1,\n  {}\n]"},
    };
    for (const auto& c : cases) {
        // Clears the previous case's record, so that the case without one really starts without a
        // file. Removing a file that is not there is no error.
        fs::remove(dir / "run.json");
        if (c.before) write_file(dir / "run.json", *c.before);
        // An array has no members to set, so it gains no status and changes only in its
        // indentation.
        finalize_run_record(clock, dir, "cancelled", c.error, "C");
        EXPECT_EQ(record(), c.after) << c.name;
    }
    // Nothing but the record is left in the folder: it was replaced, not written in place.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Existing lines stay, and each call adds one line with its keys in alphabetical order.
TEST_F(RunFolder, AppendingEventLines) {
    write_file(dir / "events.jsonl", "{\"runner\":1}\n");
    append_run_event(clock, dir, "run.failed", {{"error", "x"}});
    // A ts passed by the caller wins over the clock, while source is still filled in.
    append_run_event(clock, dir, "run.timed_out", {{"ts", "given"}, {"n", json::Value(2u)}});
    EXPECT_EQ(read_file(dir / "events.jsonl"),
              "{\"runner\":1}\n"
              R"({"error":"x","event":"run.failed","source":"control-plane","ts":"2025-03-14T08:15:02.500+00:00"})" "\n"
              R"({"event":"run.timed_out","n":2,"source":"control-plane","ts":"given"})" "\n");

    // A run folder that is gone is neither an error nor created again.
    append_run_event(clock, tmp / "gone", "run.failed");
    EXPECT_FALSE(fs::exists(tmp / "gone"));
}

}  // namespace
