/*
 * Runs link_resource_store over a table of small resource trees and checks either the exact error
 * text or the link it leaves behind. Each row starts from the same store layout in its own
 * temporary folder, and its prepare step may then bend that tree. Success with a plan means the
 * link reaches the library and a second call leaves it unchanged, while a refusal must leave the
 * library out of reach at the link's place.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "packs/pack_store.hpp"
#include "support/shell_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;

using test::write_file;

TEST(ResourceStoreLinks, Table) {
    struct Case {
        const char* name;
        const char* plan;  // nullptr: none
        std::function<void(const fs::path& res, const fs::path& outside)> prepare;
        const char* error;  // nullptr: success
    };
    // The target is read from the folder that holds the link: from packs/p, ../../store/s/lib
    // climbs to the resource root and lands on store/s/lib.
    const char* kPlan = R"({"links":[{"at":"packs/p/lib","target":"../../store/s/lib"}]})";
    const Case cases[] = {
        {"no plan", nullptr, [](auto& res, auto&) { fs::remove_all(res / "store"); }, nullptr},
        {"fresh", kPlan, [](auto&, auto&) {}, nullptr},
        {"store escapes", kPlan,
         [](auto& res, auto& outside) {
             fs::create_directories(outside / "s" / "lib");
             // The plan is moved out before the store is deleted. The folder that takes the
             // store's place holds no plan, so the error has to come from where the store leads.
             fs::rename(res / "store" / "link-plan.json", res / "link-plan.json");
             fs::remove_all(res / "store");
             fs::create_directory_symlink(outside, res / "store");
         },
         "bundled store escapes resources"},
        {"target escapes", R"({"links":[{"at":"packs/p/lib","target":"../../../outside"}]})", [](auto&, auto&) {},
         "bundled link target escapes resources: packs/p/lib"},
        {"real folder", kPlan, [](auto& res, auto&) { fs::create_directories(res / "packs" / "p" / "lib" / "keep"); },
         "bundled link conflicts with existing path: packs/p/lib"},
        {"old link into store", kPlan,
         [](auto& res, auto&) {
             fs::create_directories(res / "packs" / "p");
             // s/gone is never created, so this link dangles, yet it points below the store and
             // must give way to the planned link.
             fs::create_directory_symlink("../../store/s/gone", res / "packs" / "p" / "lib");
         },
         nullptr},
        {"old link outside", kPlan,
         [](auto& res, auto& outside) {
             fs::create_directories(res / "packs" / "p");
             fs::create_directory_symlink(outside, res / "packs" / "p" / "lib");
         },
         "bundled link conflicts with external target: packs/p/lib"},
        {"old link at the store", kPlan,
         [](auto& res, auto&) {
             fs::create_directories(res / "packs" / "p");
             // From packs/p this resolves to the store folder itself, not to something below it,
             // and is refused like a link to the outside.
             fs::create_directory_symlink("../../store", res / "packs" / "p" / "lib");
         },
         "bundled link conflicts with external target: packs/p/lib"},
    };
    for (const Case& c : cases) {
        fdn::test::TempDir tmp("lw-res-links");
        const fs::path res = tmp / "res";
        const fs::path outside = tmp / "outside";
        // From res/packs/p, ../../../outside reaches this real folder, so the "target escapes" row
        // cannot fail merely because its target is missing.
        fs::create_directories(outside);
        write_file(res / "store" / "s" / "lib" / "a.so", "x");
        if (c.plan) write_file(res / "store" / "link-plan.json", c.plan);
        c.prepare(res, outside);
        auto r = link_resource_store(res);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
            EXPECT_FALSE(fs::exists(res / "packs" / "p" / "lib" / "a.so")) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            if (c.plan) {
                EXPECT_TRUE(fs::exists(res / "packs" / "p" / "lib" / "a.so")) << c.name;
                // read_symlink throws if lib is not a link, so a copied folder would fail here
                // too.
                const auto before = fs::read_symlink(res / "packs" / "p" / "lib");
                EXPECT_TRUE(link_resource_store(res)) << c.name;  // idempotent
                EXPECT_EQ(fs::read_symlink(res / "packs" / "p" / "lib"), before);
            }
        }
        if (std::string(c.name) == "real folder") { EXPECT_TRUE(fs::exists(res / "packs" / "p" / "lib" / "keep")); }
    }
}

}  // namespace
}  // namespace lwcore
