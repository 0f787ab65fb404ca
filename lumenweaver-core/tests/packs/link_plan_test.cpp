/*
 * Tests link plans, the JSON lists that say which folders of a pack are to be symlinks into the
 * store. Two tests feed text to the path functions with fixed roots. The others share a fixture
 * that builds one pack and one store slot on disk, write a plan into the pack, and then run the
 * functions that make the links or check them. Results are compared as message text, so the
 * wording of an error is part of what is tested.
 */
#include "packs/link_plan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/shell_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;

using test::write_file;

// Success gives an empty string, so comparing with an expected message also fails when the call
// wrongly succeeds.
std::string error_of(const fdn::Result<void>& r) { return r ? std::string() : r.error().message(); }

TEST(LinkPlan, JoinRelativePath) {
    struct Case {
        const char* text;
        const char* result;  // relative to /base/root, or the error text
    };
    // Climbing above the base is allowed here as long as the path does not pass the filesystem
    // root: "../x" gives /base/x, while three climbs from the two-level /base/root go one too far.
    // A backslash counts as a separator, and a leading separator or a colon makes the text not
    // relative.
    const Case cases[] = {
        {"a/./b//c", "/base/root/a/b/c"},
        {"a\\b", "/base/root/a/b"},
        {"../x", "/base/x"},
        {"../../../x", "link plan path escapes root: ../../../x"},
        {"C:\\x", "link plan path must be relative: C:\\x"},
        {"\\x", "link plan path must be relative: \\x"},
        {"/x", "link plan path must be relative: /x"},
        {"a:b", "link plan path must be relative: a:b"},
    };
    for (const Case& c : cases) {
        auto r = join_relative_path("/base/root", c.text);
        EXPECT_EQ(r ? r->string() : r.error().message(), c.result) << c.text;
    }
}

TEST(LinkPlan, ResolvePlanPathStaysStrictlyInside) {
    struct Case {
        const char* text;
        const char* result;
    };
    // The result must lie below /r, never on it or beside it. "a/../../x" goes /r/a, /r, / and
    // ends outside, while "a/..", "." and the empty text all end on /r itself and are refused too.
    const Case cases[] = {
        {"a/./b//c", "/r/a/b/c"},
        {"..\\x", "link plan path escapes root: ..\\x"},
        {"../x", "link plan path escapes root: ../x"},
        {"a/../../x", "link plan path escapes root: a/../../x"},
        {"a/..", "link plan path escapes root: a/.."},
        {".", "link plan path escapes root: ."},
        {"", "link plan path escapes root: "},
        {"/x", "link plan path must be relative: /x"},
    };
    for (const Case& c : cases) {
        auto r = resolve_plan_path("/r", c.text);
        EXPECT_EQ(r ? r->string() : r.error().message(), c.result) << c.text;
    }
}

// The paths are built from one another as members are initialised, so tmp has to stay first, and
// data before pack and store.
struct PlanTree : ::testing::Test {
    fdn::test::TempDir tmp{"lw-linkplan"};
    fs::path data = tmp.path() / "data";
    fs::path pack = data / "packs" / "p";
    fs::path store = data / "store";
    void SetUp() override {
        fs::create_directories(pack);
        fs::create_directories(store / "slot-a" / "lib");
        write_file(store / "slot-a" / "lib" / "file", "x");
    }
};

TEST_F(PlanTree, MaterialiseAndCheck) {
    EXPECT_EQ(materialise_link_plan(pack).value(), 0u);  // no plan
    EXPECT_TRUE(check_links_materialised(pack));
    // Targets count from the folder that holds the link, not from the pack. "x/lib" sits in pack/x
    // and needs three climbs to reach data, while "y" sits in the pack itself and needs two. The
    // unknown field "extra" is tolerated.
    write_file(pack / "link-plan.json", R"({"links":[{"at":"x/lib","target":"../../../store/slot-a/lib","extra":1},
                                                {"at":"y","target":"../../store/slot-a"}]})");
    EXPECT_EQ(error_of(check_links_materialised(pack)), "link not materialised: x/lib (and 1 more of 2)");
    fs::create_directories(pack / "y" / "old");  // a real folder at a link's place is replaced
    auto made = materialise_link_plan(pack);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, 2u);
    // is_symlink looks at the entry itself, while the exists call on the next line follows the
    // link "y" into the slot.
    EXPECT_TRUE(fs::is_symlink(pack / "x" / "lib"));
    EXPECT_TRUE(fs::exists(pack / "y" / "lib" / "file"));
    EXPECT_TRUE(check_links_materialised(pack));
    EXPECT_TRUE(check_link_targets(pack, pack));
    EXPECT_TRUE(fs::exists(store / "slot-a" / "lib" / "file"));
    // A plan under store/ wins over the top one.
    write_file(pack / "store" / "link-plan.json", R"({"links":[{"at":"z","target":"nowhere"}]})");
    // Only z is named although the top plan has two links, so the plans are not merged. The
    // missing target does not matter to this check; the next one reports it without a link having
    // been made.
    EXPECT_EQ(error_of(check_links_materialised(pack)), "link not materialised: z");
    EXPECT_EQ(error_of(check_link_targets(pack, pack)), "link plan target missing: z -> nowhere");
}

TEST_F(PlanTree, Refusals) {
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside / "keep");
    write_file(outside / "keep" / "file", "precious");
    // A link inside the pack that leads out of the data folder, so a path can look contained as
    // text and still end outside.
    fs::create_directory_symlink(outside, pack / "through");
    struct Case {
        const char* plan;
        const char* error;
    };
    // "../../../outside" climbs from p over packs and data to the temp folder, where the target
    // does exist, so it is refused for its place and not for being absent. "missing" would lie
    // inside the pack and only fails for want of a target. An entry without a target and text
    // after the closing brace are both parse errors.
    const Case cases[] = {
        {R"({"links":[{"at":"through/keep","target":"../../../store/slot-a"}]})",
         "link plan path escapes root: through/keep"},
        {R"({"links":[{"at":"l","target":"../../../outside"}]})", "link plan target escapes the store: ../../../outside"},
        {R"({"links":[{"at":"l","target":"through"}]})", "link plan target escapes the store: through"},
        {R"({"links":[{"at":"l","target":"missing"}]})", "link plan target missing: l -> missing"},
        {R"({"links":[{"at":"l"}]})", "cannot parse link plan: "},
        {R"({"links":[]} x)", "cannot parse link plan: "},
    };
    for (const Case& c : cases) {
        write_file(pack / "link-plan.json", c.plan);
        auto r = materialise_link_plan(pack);
        ASSERT_FALSE(r) << c.plan;
        EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
        // Making links replaces real folders, so the refusal has to come before anything behind
        // "through" is deleted.
        EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
    }
    fs::remove(pack / "link-plan.json");
    // A folder with the plan's name exists but cannot be read as a file. That must be an error,
    // not be taken for a pack without a plan.
    fs::create_directories(pack / "store" / "link-plan.json");
    EXPECT_TRUE(error_of(check_links_materialised(pack)).starts_with("cannot read link plan: "));
}

TEST_F(PlanTree, CheckTargetsCountsTheMissing) {
    // Two of the five targets are missing: the first in plan order is named and the other becomes
    // "1 more".
    write_file(pack / "link-plan.json", R"({"links":[{"at":"a","target":"../../store/slot-a"},{"at":"b","target":"m1"},
        {"at":"c","target":"../../store/slot-a"},{"at":"d","target":"m2"},{"at":"e","target":"../../store/slot-a"}]})");
    EXPECT_EQ(error_of(check_link_targets(pack, pack)), "link plan target missing: b -> m1 (and 1 more)");
}

}  // namespace
}  // namespace lwcore
