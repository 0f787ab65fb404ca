// The authority state document: its exact written bytes, its reading rules, and the whole-file write
// with rollback under the authority lock (failures injected at each write step, writers killed).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>

#include "foundation/fs.hpp"
#include "rovoze_capability/state/authority.hpp"
#include "sample_records.hpp"
#include "support/killed_writer.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace rediru::capability {
namespace {

namespace fs = std::filesystem;
using fdn::test::TempDir;

// Checks how the authority's state is turned into text and back, and how that text reaches the
// disk. The document tests compare exact bytes and exact error positions, with one sample state
// holding a record of every kind. The persistence tests change the state under its lock, commit,
// and require the memory and the file to agree whether or not the write succeeded. The last test
// skips the lock and kills writers midway to show that the file is replaced whole. This constant
// leaves its brace open so that cases can append members; it is 46 characters long, which the
// expected columns build on.
const std::string kSchemaMember = "{\"schema\":\"re-diru.rovoze-capability-state.v1\"";

// One record of every kind, with the optional members that are written as null or left out absent.
PersistedAuthorityState one_of_each() {
    PersistedAuthorityState s;
    s.challenges["lch_0f1e2d3c4b5a49788796a5b4c3d2e1f0"] = samples::challenge();
    const CapabilityReceipt pending = samples::pending_receipt();
    s.receipts["idem-1"] = pending;
    RevocationRecord revocation = samples::revocation();
    // Clearing the scope covers a revocation without its optional member.
    revocation.scope.reset();
    s.revoked_grants["grant1"] = revocation;
    s.claim_epochs["claim1"] = 0;
    // The largest u64. A reader that went through a double would round it, and the comparison
    // after reading back would fail.
    s.lease_epochs["4005e9939dcf17a272d02955771a7d56afe2f9f76e848d632076cf2d0e219837"] = 18446744073709551615ull;
    s.grant_scopes["grant2"] = samples::grant_scope();
    s.runtime_plans[samples::kPlanKey] = samples::minimal_record();
    s.runtime_plan_intents[samples::kPlanKey] = samples::intent();
    s.runtime_command_tombstones["terminal-1"] = samples::launch_tombstone();
    s.runtime_generations[samples::kLineage] = 3;
    return s;
}

using rediru::testing::run_task;

// Returns the permission bits without the file type: a regular file's 0100600 masked with 07777
// gives 0600. If stat fails, the zeroed struct yields 0, which matches no expected mode.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Lists everything in the folder, so a leftover temporary file shows up as an extra name. Sorting
// is needed because directory iteration has no fixed order.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// One opening brace, the schema, ten empty maps and the closing brace make thirteen lines, with no
// newline after the last.
TEST(AuthorityStateDocument, FreshStateIsThirteenLines) {
    EXPECT_EQ(serialize_authority_state(PersistedAuthorityState{}),
              "{\n"
              "  \"schema\": \"re-diru.rovoze-capability-state.v1\",\n"
              "  \"challenges\": {},\n"
              "  \"receipts\": {},\n"
              "  \"revokedGrants\": {},\n"
              "  \"claimEpochs\": {},\n"
              "  \"leaseEpochs\": {},\n"
              "  \"grantScopes\": {},\n"
              "  \"runtimePlans\": {},\n"
              "  \"runtimePlanIntents\": {},\n"
              "  \"runtimeCommandTombstones\": {},\n"
              "  \"runtimeGenerations\": {}\n"
              "}");
}

TEST(AuthorityStateDocument, OneRecordOfEachKindMatchesItsGoldenFileAndReadsBackEqual) {
    const std::string golden = samples::fixture("authority_state.json");
    // Stops at once on an empty golden text, so that the comparisons below don't run against
    // nothing.
    ASSERT_FALSE(golden.empty());
    const PersistedAuthorityState state = one_of_each();
    EXPECT_EQ(serialize_authority_state(state), golden);

    auto read = deserialize_authority_state(golden);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, state);
    EXPECT_EQ(serialize_authority_state(*read), golden);

    // Members this version does not know, in the document and in its records, are dropped on writing.
    std::string with_unknown = golden;
    // Position 1 is just behind the opening brace, and the inserted text ends in a comma, so the
    // document stays valid JSON.
    with_unknown.insert(1, "\"laterMember\":{\"a\":[1,2]},");
    const std::string receipt_at = "\"receiptId\": \"lcr_";
    // This one goes inside a receipt record, ahead of its receiptId, to cover unknown members
    // below the top level. The searched text must occur in the golden file, since insert throws
    // when given npos.
    with_unknown.insert(with_unknown.find(receipt_at), "\"note\": \"kept by a later version\",\n");
    auto with_unknown_read = deserialize_authority_state(with_unknown);
    ASSERT_TRUE(with_unknown_read) << with_unknown_read.error().text();
    EXPECT_EQ(serialize_authority_state(*with_unknown_read), golden);
}

TEST(AuthorityStateDocument, ReadingRules) {
    const std::string v1 = "\"re-diru.rovoze-capability-state.v1\"";
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // empty: reads
    };
    // Columns count from 1 and point at the character where reading stopped. For "receipts twice",
    // the 46 characters of kSchemaMember and the 14 of the first member reach column 60, the comma
    // is 61, and the repeated key's closing quote is 71. In the nesting cases the text before the
    // brackets is 83 characters and already three levels deep: 124 brackets make 127 levels, and
    // the error comes at the record's closing brace, 83 + 124 + 124 + 1 = 332. With 125 brackets
    // the last opening one, at 83 + 125 = 208, is level 128 and is refused.
    const Case cases[] = {
        {"schema only", kSchemaMember + "}", ""},
        {"array of the schema", "[" + v1 + "]", ""},
        {"array with every member", "[" + v1 + ",{},{},{},{},{},{},{},{},{},{}]", ""},
        {"members in any order, others skipped", "{\"note\":[1,{\"a\":null}],\"claimEpochs\":{},\"schema\":" + v1 + "}", ""},
        {"surrounding whitespace", " \r\n\t" + kSchemaMember + "} \n", ""},
        {"empty object", "{}", "missing field `schema` at line 1 column 2"},
        {"empty array", "[]", "invalid length 0, expected struct PersistedAuthorityState with 11 elements at line 1 column 2"},
        {"twelfth element", "[" + v1 + ",{},{},{},{},{},{},{},{},{},{},{}]", "trailing characters at line 1 column 69"},
        {"receipts twice", kSchemaMember + ",\"receipts\":{},\"receipts\":{}}",
         "duplicate field `receipts` at line 1 column 71"},
        {"a string", "\"x\"", "invalid type: string \"x\", expected struct PersistedAuthorityState at line 1 column 3"},
        {"schema not a string", "{\"schema\":1}", "invalid type: integer `1`, expected a string at line 1 column 11"},
        {"map as array", kSchemaMember + ",\"challenges\":[]}", "invalid type: sequence, expected a map at line 1 column 60"},
        {"map as null", kSchemaMember + ",\"grantScopes\":null}", "invalid type: null, expected a map at line 1 column 65"},
        {"epoch -1", kSchemaMember + ",\"leaseEpochs\":{\"l\":-1}}",
         "invalid value: integer `-1`, expected u64 at line 1 column 68"},
        {"epoch 1.5", kSchemaMember + ",\"leaseEpochs\":{\"l\":1.5}}",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 69"},
        {"epoch 1e3", kSchemaMember + ",\"runtimeGenerations\":{\"l\":1e3}}",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 76"},
        {"receipt as text", kSchemaMember + ",\"receipts\":{\"k\":\"x\"}}",
         "invalid type: string \"x\", expected struct CapabilityReceipt at line 1 column 66"},
        {"plan without members", kSchemaMember + ",\"runtimePlans\":{\"k\":{}}}", "missing field `schema` at line 1 column 69"},
        {"byte-order mark", "\xEF\xBB\xBF" + kSchemaMember + "}", "expected value at line 1 column 1"},
        {"empty file", "", "EOF while parsing a value at line 1 column 0"},
        {"blank file", " \n", "EOF while parsing a value at line 2 column 0"},
        {"text after the document", kSchemaMember + "} x", "trailing characters at line 1 column 49"},
        // Nesting counts through read values (document, map, record, graph); a skipped value has no
        // budget.
        {"127 levels", kSchemaMember + ",\"runtimePlans\":{\"k\":{\"runtimeGraph\":" + std::string(124, '[') +
                           std::string(124, ']') + "}}}",
         "missing field `schema` at line 1 column 332"},
        {"128 levels", kSchemaMember + ",\"runtimePlans\":{\"k\":{\"runtimeGraph\":" + std::string(125, '[') +
                           std::string(125, ']') + "}}}",
         "recursion limit exceeded at line 1 column 208"},
        {"deep skipped value", kSchemaMember + ",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = deserialize_authority_state(c.text);
        // The accepted cases hold only empty maps or skipped members, so each must read as the
        // empty state.
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(*read, PersistedAuthorityState{});
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().text(), c.error);
        }
    }

    // A key repeated inside a map keeps its later value; keys are taken as they stand.
    auto repeated = deserialize_authority_state(kSchemaMember + ",\"claimEpochs\":{\"c\":1,\"\":2,\"c\":3}}");
    ASSERT_TRUE(repeated);
    // The first value for c, 1, gives way to 3, and the empty key is kept like any other.
    EXPECT_EQ(repeated->claim_epochs, (EpochMap{{"", 2}, {"c", 3}}));
}

// A scratch authority whose state file lies in a folder that does not exist yet.
struct Authority {
    // Declared first so that it is destroyed last, after the authority whose state file lies
    // inside it.
    TempDir tmp;
    CapabilityAuthority authority;
    // Both root and root/state are missing at first, so the first write has to create two levels.
    Authority() { authority.state_path = (tmp / "root/state/rovoze-capability-authority.json").string(); }
    fs::path folder() const { return fs::path(authority.state_path).parent_path(); }
    // Dereferences the result without a check, so it is for use only after a write has succeeded.
    std::string file() const { return *fdn::read_file(authority.state_path); }
    const PersistedAuthorityState& live() const { return authority.state->live; }

    // One change under the lock, committed; the commit's result.
    fdn::Result<> change(const std::function<void(PersistedAuthorityState&)>& edit) {
        // The coroutine refers to the lambda's captures, so the lambda must outlive it. It does,
        // because the temporary lasts until the whole expression, run_task included, has finished.
        return run_task([&]() -> fdn::http::Task<fdn::Result<>> {
            auto lock = co_await lock_authority_state(authority);
            // The edit works on the state in place; it is the commit on the next line that makes
            // it last.
            edit(lock.change());
            co_return co_await lock.commit();
        }());
    }
};

TEST(AuthorityStatePersistence, FirstWriteCreatesFolderAndSecretFile) {
    Authority a;
    ASSERT_TRUE(a.change([](PersistedAuthorityState& s) { s.claim_epochs["c"] = 1; }));
    EXPECT_EQ(mode_of(a.authority.state_path), 0600u);
    auto read = deserialize_authority_state(a.file());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, a.live());
    // Exactly one entry: the temporary file used for the write must be gone.
    EXPECT_EQ(entries(a.folder()), std::vector<std::string>{"rovoze-capability-authority.json"});

    // Replacing keeps the mode; the state written is the whole live state.
    ASSERT_TRUE(a.change([](PersistedAuthorityState& s) { s = one_of_each(); }));
    // The whole state was assigned, so the earlier claim "c" must be gone too; a leftover would
    // break the byte comparison.
    EXPECT_EQ(a.file(), samples::fixture("authority_state.json"));
    EXPECT_EQ(mode_of(a.authority.state_path), 0600u);

    // A change made and dropped without commit is put back.
    run_task([&]() -> fdn::http::Task<int> {
        // The lock ends with the coroutine and no commit was made, and that is what triggers the
        // rollback checked below.
        auto lock = co_await lock_authority_state(a.authority);
        lock.change().challenges.clear();
        co_return 0;
    }());
    EXPECT_EQ(a.live(), one_of_each());
}

// A write that fails at any step before the rename leaves memory equal to the file, the file as it
// was and no temporary file; a failed folder sync comes after the new state is in place.
TEST(AuthorityStatePersistence, InjectedStepFailuresRollBack) {
    struct Case {
        fdn::ReplaceStep step;
        std::string error;  // empty: the change stands
    };
    // The first four steps share one message because they all concern the temporary file; the
    // rename has its own. A failed folder sync is expected to report success, as the new file is
    // already in place by then.
    const Case cases[] = {
        {fdn::ReplaceStep::create_temp, "write Rovoze capability state temp file: No space left on device (os error 28)"},
        {fdn::ReplaceStep::write, "write Rovoze capability state temp file: No space left on device (os error 28)"},
        {fdn::ReplaceStep::sync_file, "write Rovoze capability state temp file: No space left on device (os error 28)"},
        {fdn::ReplaceStep::close, "write Rovoze capability state temp file: No space left on device (os error 28)"},
        {fdn::ReplaceStep::rename, "replace Rovoze capability state: No space left on device (os error 28)"},
        {fdn::ReplaceStep::sync_folder, ""},
    };
    // One authority serves all the cases, so each starts from what the previous one left, and
    // `before` is read afresh every round.
    Authority a;
    ASSERT_TRUE(a.change([](PersistedAuthorityState& s) { s = one_of_each(); }));
    std::uint64_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(fdn::replace_step_name(c.step)));
        const std::string before = a.file();
        fdn::inject_replace_failure_for_tests(fdn::InjectedReplaceFailure{a.authority.state_path, c.step, ENOSPC});
        auto written = a.change([&](PersistedAuthorityState& s) {
            // A new number each round makes every attempted state differ from the file. Rounds one
            // to five try 1 to 5 and are rolled back; the sixth, the folder sync, keeps 6.
            s.lease_epochs["l"] = ++n;
            // A removal has to be undone as well as an insertion. After a rollback the challenges
            // are back for the next round to clear.
            s.challenges.clear();
        });
        fdn::inject_replace_failure_for_tests(std::nullopt);

        auto on_disk = deserialize_authority_state(a.file());
        ASSERT_TRUE(on_disk);
        // Holds for both outcomes: after a rollback both sides are the old state, after the folder
        // sync case both are the new one.
        EXPECT_EQ(a.live(), *on_disk);
        EXPECT_EQ(entries(a.folder()), std::vector<std::string>{"rovoze-capability-authority.json"});
        if (c.error.empty()) {
            EXPECT_TRUE(written);
            EXPECT_EQ(a.live().lease_epochs.at("l"), n);
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().text, c.error);
            // Compares bytes and not just parsed values, so even a rewrite with equal content but
            // another layout would show.
            EXPECT_EQ(a.file(), before);
        }
    }
}

TEST(AuthorityStatePersistence, PathsWithoutAUsableFolder) {
    TempDir tmp;
    tmp.write("plain-file", "x");
    struct Case {
        std::string path;
        std::string error;
    };
    // A bare file name has no parent part at all. In the second path a regular file stands where a
    // folder is needed, so creating the folder below it gives ENOTDIR, error 20.
    const Case cases[] = {
        {"rovoze-capability-authority.json", "Rovoze capability state has no parent directory"},
        {(tmp / "plain-file/state/rovoze-capability-authority.json").string(),
         "create Rovoze capability state directory: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        auto r = persist_authority_state(c.path, PersistedAuthorityState{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
    }
    // The bare name is relative to the working directory, so this checks that the refused write
    // left nothing there.
    EXPECT_FALSE(fs::exists("rovoze-capability-authority.json"));
}

// Writers killed at random points: the file always holds a whole document, the old or the new one.
TEST(AuthorityStatePersistence, KilledWritersLeaveTheOldOrTheNewDocument) {
    TempDir tmp;
    const std::string path = (tmp / "state/rovoze-capability-authority.json").string();
    // All 2000 extra claims carry the same number i, so a file mixing two versions could not equal
    // version(i) for any single i.
    auto version = [](std::uint64_t i) {
        PersistedAuthorityState s = one_of_each();
        // Large enough that a kill often lands inside the write.
        for (int k = 0; k < 2000; ++k) s.claim_epochs["claim-" + std::to_string(k)] = i;
        return s;
    };
    // Puts a complete document in place first, so that there is an old version to fall back to
    // when the first writer is killed.
    ASSERT_TRUE(persist_authority_state(path, version(0)));
    // The fixed seed gives the same sequence of random numbers on every run, though where a kill
    // lands still depends on timing.
    std::mt19937 rng(4242);
    for (std::uint64_t i = 1; i <= 40; ++i) {
        const PersistedAuthorityState next = version(i);
        ASSERT_TRUE(fdn::test::kill_mid_write([&] { return bool(persist_authority_state(path, next)); },
                                              std::chrono::microseconds(4000), rng));

        auto now = deserialize_authority_state(*fdn::read_file(path));
        ASSERT_TRUE(now) << "round " << i << ": " << now.error().text();
        // One claim tells which version the file holds; the full comparison below then checks the
        // rest against it.
        const std::uint64_t held = now->claim_epochs.at("claim-0");
        // Not necessarily i or i - 1: if the writers of rounds 3 and 4 both die before their
        // rename, round 4 still finds version 2. A number above i would be one that nobody has
        // written.
        ASSERT_LE(held, i);
        EXPECT_EQ(*now, version(held)) << "round " << i;
        EXPECT_EQ(mode_of(path), 0600u);
    }
    // What killed writers leave is only their own temporary files, readable by the owner alone.
    for (const auto& name : entries(tmp / "state")) {
        if (name == "rovoze-capability-authority.json") continue;
        // Calling rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(name.rfind("rovoze-capability-authority.json.tmp-", 0), 0u) << name;
        // A leftover can hold the same state as the real file, so it needs the same owner-only
        // mode from the moment it is created.
        EXPECT_EQ(mode_of(tmp / "state" / name), 0600u) << name;
    }
}

}  // namespace
}  // namespace rediru::capability
