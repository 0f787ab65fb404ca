/*
 * Tests how a pack folder is judged, found, staged for later and claimed. Nearly all the state is
 * on disk: a version stamp, an optional incomplete mark and a link plan decide whether a pack
 * counts as installed, and the lookups follow that verdict. A staged upgrade is a tree moved to a
 * pending folder with a JSON marker, which is believed only while it agrees with the tree's stamp.
 * The guard test instead uses an in-memory set of claims.
 */
#include "packs/pack_folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/shell_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;

using test::write_file;

TEST(PackFolders, InstallProblemAndResolution) {
    struct Case {
        const char* name;
        const char* stamp;       // nullptr: no stamp file
        const char* incomplete;  // nullptr: no mark
        const char* plan;        // nullptr: no link plan
        const char* problem;     // nullptr: none
    };
    // The stamp is trimmed, and a blank one or one that is not UTF-8 counts as absent. For the
    // mark its presence is enough, so an empty file still blocks the pack, but a mark that is not
    // UTF-8 is passed over. The broken link case has a plan whose link was never made.
    const Case cases[] = {
        {"good", " 1.2.0\n", nullptr, nullptr, nullptr},
        {"nostamp", nullptr, nullptr, nullptr, "no .pack-version stamp"},
        {"blank", " \t\r\n", nullptr, nullptr, "no .pack-version stamp"},
        {"notutf8", "\xff\xfe", nullptr, nullptr, "no .pack-version stamp"},
        {"emptymark", "1", "", nullptr, "marked incomplete: "},
        {"mark", "1", "  swap failed \n", nullptr, "marked incomplete: swap failed"},
        {"badmark", "1", "\xff", nullptr, nullptr},
        {"brokenlink", "1", nullptr, R"({"links":[{"at":"lib","target":"../../store/gone"}]})",
         "link not materialised: lib"},
        {"badplan", "1", nullptr, "{", "cannot parse link plan: "},
    };
    fdn::test::TempDir tmp("lw-packs");
    const fs::path data = tmp / "data";
    const fs::path res = tmp / "res";
    for (const Case& c : cases) {
        const fs::path dir = data / "packs" / c.name;
        fs::create_directories(dir);
        // A null column leaves the file out, while an empty string writes an empty file; the mark
        // cases depend on that difference.
        if (c.stamp) write_file(dir / ".pack-version", c.stamp);
        if (c.incomplete) write_file(dir / ".pack-incomplete", c.incomplete);
        if (c.plan) write_file(dir / "link-plan.json", c.plan);
        auto problem = pack_install_problem(dir);
        if (c.problem) {
            ASSERT_TRUE(problem) << c.name;
            EXPECT_TRUE(problem->starts_with(c.problem)) << c.name << ": " << *problem;
            // A pack with a problem must be hidden from both lookups, so callers never get the
            // folder or version of a broken install.
            EXPECT_FALSE(resolve_pack_dir(res, data, c.name)) << c.name;
            EXPECT_FALSE(installed_pack_version(data, c.name)) << c.name;
        } else {
            EXPECT_FALSE(problem) << c.name << ": " << *problem;
            EXPECT_EQ(resolve_pack_dir(res, data, c.name), dir) << c.name;
        }
    }
    // The stamp was written as " 1.2.0\n" and is returned trimmed.
    EXPECT_EQ(installed_pack_version(data, "good"), "1.2.0");
    // A resource-folder pack wins whatever the data folder holds, and needs no stamp.
    fs::create_directories(res / "packs" / "nostamp");
    EXPECT_EQ(resolve_pack_dir(res, data, "nostamp"), res / "packs" / "nostamp");
    // The data folder is passed as the resource folder too, where no stamp is needed. For "", "."
    // and ".." the joined path exists, so only the check of the name can refuse them.
    for (const char* id : {"", ".", "..", "a/b", "a\\b", "a:b"})
        EXPECT_FALSE(resolve_pack_dir(data, data, id)) << id;
}

TEST(PackFolders, SingleNames) {
    // The explicit length 3 keeps the zero byte in the string; without it the text would end at
    // "a", which is a valid name.
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "c:", std::string("a\0b", 3)})
        EXPECT_FALSE(check_single_name("pack id", name)) << name;
    EXPECT_EQ(check_single_name("slot name", "..").error().message(), "slot name is not a single name: ..");
    // Only the exact names "." and ".." are special; three dots, or dots inside a name, are fine.
    for (const char* name : {"a", "...", "pack-1.2.tar.zst"}) EXPECT_TRUE(check_single_name("pack id", name));
}

TEST(PackFolders, PendingMarker) {
    fdn::test::TempDir tmp("lw-pending");
    const fs::path data = tmp.path();
    const fs::path incoming = incoming_pack_dir(data, "p");
    // The process id in the name keeps two processes that unpack the same pack out of each other's
    // folder.
    EXPECT_EQ(incoming.filename().string(), ".incoming-p-" + std::to_string(::getpid()));
    write_file(incoming / ".pack-version", "1.2.0\n");
    const fs::path pending = pending_pack_dir(data, "p");
    EXPECT_EQ(pending, data / "packs" / ".pending-p");
    // A leftover from an earlier staging, which must vanish: the incoming tree replaces the
    // pending folder and is not merged into it.
    write_file(pending / "stale", "old");
    ASSERT_TRUE(write_pending_marker(incoming, pending, {"1.2.0", "ab", "p.tar.zst", "2026-01-02T03:04:05Z"}));
    EXPECT_FALSE(fs::exists(incoming));
    EXPECT_FALSE(fs::exists(pending / "stale"));
    std::ifstream in(pending / ".pending-upgrade.json", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The marker is compared byte for byte, so field order, the two-space indent and the lack of a
    // final newline are all fixed.
    EXPECT_EQ(text, "{\n  \"version\": \"1.2.0\",\n  \"sha256\": \"ab\",\n  \"asset\": \"p.tar.zst\",\n"
                    "  \"stagedAt\": \"2026-01-02T03:04:05Z\"\n}");
    auto marker = read_pending_marker(data, "p");
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->asset, "p.tar.zst");

    struct Case {
        const char* stamp;
        const char* marker;
        bool counts;
    };
    // The marker counts only when it parses strictly and its version equals the stamp: 1.1.9
    // beside 1.2.0 does not. An unknown field is allowed, but a missing field, a repeated one or
    // text after the object voids it.
    const Case cases[] = {
        {"1.2.0", R"({"version":"1.2.0","sha256":"a","asset":"b","stagedAt":"c","extra":{}})", true},
        {"1.1.9", R"({"version":"1.2.0","sha256":"a","asset":"b","stagedAt":"c"})", false},
        {"1.2.0", R"({"version":"1.2.0","sha256":"a","asset":"b"})", false},
        {"1.2.0", R"({"version":"1.2.0","version":"1.2.0","sha256":"a","asset":"b","stagedAt":"c"})", false},
        {"1.2.0", R"({"version":"1.2.0","sha256":"a","asset":"b","stagedAt":"c"} x)", false},
        {"1.2.0", nullptr, false},
    };
    for (const Case& c : cases) {
        write_file(pending / ".pack-version", c.stamp);
        // Removed first so that the case with a null marker does not see the one from the case
        // before.
        fs::remove(pending / ".pending-upgrade.json");
        if (c.marker) write_file(pending / ".pending-upgrade.json", c.marker);
        EXPECT_EQ(read_pending_marker(data, "p").has_value(), c.counts) << (c.marker ? c.marker : "none");
    }
    // The incoming folder does not exist, so it cannot be moved, and the message has to name the
    // pending path.
    auto failed = write_pending_marker(tmp / "missing", pending, {"1", "a", "b", "c"});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("cannot keep the verified pack for a later retry at " +
                                                     pending.string() + ": "));
}

TEST(PackFolders, GuardClaimsOnePackFolder) {
    PackClaims claims;
    auto first = acquire_pack_guard(claims, "/d", "p");
    ASSERT_TRUE(first);
    // "/d/./" is the same folder as "/d", so a different spelling must not get round the claim.
    auto second = acquire_pack_guard(claims, "/d/./", "p");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "pack p install is already in progress in this Lumenweaver; wait for it to finish");
    EXPECT_TRUE(acquire_pack_guard(claims, "/d", "q"));
    // The claims are their owner's, not the process's: another shell's set has its own.
    PackClaims other;
    EXPECT_TRUE(acquire_pack_guard(other, "/d", "p"));
    { auto moved = std::move(*first); }
    // The guard moved from first ended with its block and gave the claim back, even though first
    // itself is still in scope.
    EXPECT_TRUE(acquire_pack_guard(claims, "/d", "p"));
}

TEST(PackFolders, SuffixAndHeldErrors) {
    const std::string pid = std::to_string(::getpid());
    // A time before the epoch becomes a plain 0, and its nanoseconds are dropped as well.
    EXPECT_EQ(process_time_suffix_at(-5, 7), pid + "-0");
    // Seconds and nanoseconds form one number: 1700000000 times 1000000000, plus 42.
    EXPECT_EQ(process_time_suffix_at(1'700'000'000, 42), pid + "-1700000000000000042");
    EXPECT_TRUE(process_time_suffix().starts_with(pid + "-1"));
    // These codes mean that something holds or denies the file, which may pass. A missing file, a
    // move across filesystems or a full disk is not of that kind.
    for (int code : {EACCES, EPERM, EBUSY, ETXTBSY}) EXPECT_TRUE(is_held_error(fdn::OsError::from_errno(code)));
    for (int code : {ENOENT, EXDEV, ENOSPC}) EXPECT_FALSE(is_held_error(fdn::OsError::from_errno(code)));
}

}  // namespace
}  // namespace lwcore
