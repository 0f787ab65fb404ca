/*
 * Covers the bookkeeping around store slots: which names are merged slots, the lock between
 * installers, the provenance file and the choice of slots to download. The lock test forks a child
 * that holds the lock and completes the slot while the parent waits. The other tests write slots
 * and records into a temporary data folder, read them back and then damage them to see when a slot
 * stops counting as satisfied.
 */
#include "packs/store_slots.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/shell_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::write_file;

// Reads in binary mode so that comparisons see the exact bytes. A file that cannot be opened
// yields an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(StoreSlots, Kinds) {
    struct Case {
        const char* slot;
        bool merged;
        int depth;
    };
    // A leading underscore makes a slot merged, and of these names only _shared has a second
    // level. The empty name counts as plain.
    for (const Case& c : {Case{"_shared", true, 2}, Case{"_tools", true, 1}, Case{"tools", false, 1}, Case{"", false, 1}}) {
        EXPECT_EQ(is_merged_slot(c.slot), c.merged) << c.slot;
        EXPECT_EQ(slot_fanout_depth(c.slot), c.depth) << c.slot;
    }
}

TEST(StoreSlots, LockWaitsForAnotherProcessThenFindsTheSlotSatisfied) {
    fdn::test::TempDir tmp("lw-slot-lock");
    const fs::path data = tmp.path();
    const fs::path started = tmp / "child-holds";
    const fs::path go_on = tmp / "child-may-finish";
    // Whether `file` appears within `bound`.
    auto appears = [](const fs::path& file, std::chrono::seconds bound) {
        return fdn::test::eventually([&] { return fs::exists(file); }, bound);
    };
    // Forks before the release thread is started, so the child is copied from a process in which
    // this test has no second thread running.
    const pid_t child = ::fork();
    if (child == 0) {
        auto lock = lock_store_slot(data, "tools");
        // The child leaves through _exit so that it neither runs on into the parent's checks nor
        // runs exit handlers and destructors copied from the parent. Code 1 means it got no lock,
        // 2 that the parent never gave the go-ahead.
        if (!lock) ::_exit(1);
        write_file(started, "");
        // Finishes the slot only once the parent waits for the lock, however long the machine keeps
        // either process from running.
        if (!appears(go_on, 60s)) ::_exit(2);
        // Created while the lock is still held, so the parent finds the folder as soon as it gets
        // the lock. The child's lock object is never destroyed; the end of the process is what
        // frees the lock.
        fs::create_directories(data / "store" / "tools");
        ::_exit(0);
    }
    ASSERT_TRUE(appears(started, 60s));
    EXPECT_FALSE(slot_is_satisfied(data, "tools", "x"));
    // Taken before the thread starts its sleep, so the child cannot be released less than 300 ms
    // after this moment.
    const auto before = std::chrono::steady_clock::now();
    std::thread release([&] {
        // How long the lock is held is what the wait below is measured against.
        std::this_thread::sleep_for(300ms);
        write_file(go_on, "");
    });
    auto lock = lock_store_slot(data, "tools");
    // Joined before the next ASSERT, which may return from the test: destroying a thread that is
    // still joinable would end the whole program.
    release.join();
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
    EXPECT_TRUE(slot_is_satisfied(data, "tools", "x"));  // nothing to download
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The lock file names its present holder, so the parent's pid must have replaced what the
    // child left there.
    const std::string content = read(lock->path());
    EXPECT_TRUE(std::regex_match(content, std::regex(R"(\{"pid":)" + std::to_string(::getpid()) +
                                                     R"(,"at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n)")))
        << content;

    // A second handle in the same process waits like another process, and gives up on the scaled clock.
    auto second = lock_store_slot(data, "tools", {.give_up = 300ms});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "slot tools is being installed by another Lumenweaver install (lock " +
                                            lock->path().string() +
                                            "); waited 600s and gave up, try again once it finishes");
    EXPECT_FALSE(lock_store_slot(data, "../x"));
}

TEST(StoreSlots, ProvenanceFile) {
    fdn::test::TempDir tmp("lw-prov");
    const fs::path data = tmp.path();
    const SlotMergeRecord a{"a.tar.zst", "aa", 10, 1, 0, "2026-01-01T00:00:00Z", {{"e", "file", 1, 2, "ff"}}};
    const SlotMergeRecord b{"b.tar.zst", "bb", 20, 0, 0, "2026-01-02T00:00:00Z", {}};
    ASSERT_TRUE(write_slot_provenance(data, "_tools", a));
    ASSERT_TRUE(write_slot_provenance(data, "_tools", b));
    // Writing a again replaces its record instead of adding a third, and moves it behind b, as the
    // expected text shows.
    ASSERT_TRUE(write_slot_provenance(data, "_tools", a));
    const fs::path file = data / "store" / ".slot-provenance" / "_tools.json";
    // Compared byte for byte, so key order, two-space indentation and the missing final newline
    // are all fixed by this test.
    EXPECT_EQ(read(file), R"({
  "schema": "lumenweaver.slot-provenance.v1",
  "slot": "_tools",
  "merged": [
    {
      "asset": "b.tar.zst",
      "sha256": "bb",
      "bytes": 20,
      "entriesAdded": 0,
      "entriesKept": 0,
      "mergedAt": "2026-01-02T00:00:00Z",
      "entries": []
    },
    {
      "asset": "a.tar.zst",
      "sha256": "aa",
      "bytes": 10,
      "entriesAdded": 1,
      "entriesKept": 0,
      "mergedAt": "2026-01-01T00:00:00Z",
      "entries": [
        {
          "path": "e",
          "kind": "file",
          "files": 1,
          "bytes": 2,
          "sha256": "ff"
        }
      ]
    }
  ]
})");
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();

    struct Case {
        const char* text;
        bool readable;
    };
    // An unknown key is tolerated, but a wrong schema, another slot's name, a repeated key or text
    // after the document makes the file unreadable. The last row is the same data as plain arrays
    // in field order, and its record may leave out the entries list.
    const Case cases[] = {
        {R"({"schema":"lumenweaver.slot-provenance.v1","slot":"_tools","merged":[],"x":1})", true},
        {R"({"schema":"other","slot":"_tools","merged":[]})", false},
        {R"({"schema":"lumenweaver.slot-provenance.v1","slot":"_other","merged":[]})", false},
        {R"({"schema":"lumenweaver.slot-provenance.v1","slot":"_tools","slot":"_tools","merged":[]})", false},
        {R"({"schema":"lumenweaver.slot-provenance.v1","slot":"_tools","merged":[]} x)", false},
        {R"(["lumenweaver.slot-provenance.v1","_tools",[["a","aa",1,0,0,"t"]]])", true},
    };
    for (const Case& c : cases) {
        write_file(file, c.text);
        EXPECT_EQ(read_slot_provenance(data, "_tools").has_value(), c.readable) << c.text;
    }
    // A file without schema, slot or records does not block a write; the result holds just the new
    // record.
    write_file(file, "{}");
    ASSERT_TRUE(write_slot_provenance(data, "_tools", b));
    EXPECT_EQ(read_slot_provenance(data, "_tools")->merged.size(), 1u);
}

TEST(StoreSlots, SatisfactionAndNeededSlots) {
    fdn::test::TempDir tmp("lw-satisfied");
    const fs::path data = tmp.path();
    write_file(data / "store" / "_tools" / "bin" / "t", "12");
    write_file(data / "store" / "_tools" / "f", "1");
    std::vector<SlotEntry> entries;
    ASSERT_TRUE(scan_slot_entries(data / "store" / "_tools", "", 1, entries));
    ASSERT_TRUE(write_slot_provenance(data, "_tools", {"t.tar.zst", "tt", 3, 2, 0, "x", entries}));
    // This record lists no entries, and the table expects that a merged slot is not satisfied by
    // such a record.
    ASSERT_TRUE(write_slot_provenance(data, "_tools", {"e.tar.zst", "ee", 3, 0, 0, "x", {}}));
    fs::create_directories(data / "store" / "plain");
    write_file(data / "store" / "file-slot", "");
    fs::create_directories(data / "store" / "unlinked");
    write_file(data / "store" / "unlinked" / "link-plan.json", R"({"links":[{"at":"l","target":"../plain"}]})");
    struct Case {
        const char* slot;
        const char* sha;
        bool satisfied;
    };
    // A merged slot needs a record with exactly this digest, letter case included. A plain slot
    // needs only its folder, whatever the digest, plus the links of its plan, and unlinked fails
    // because l was never made.
    const Case cases[] = {
        {"_tools", "tt", true}, {"_tools", "TT", false}, {"_tools", "ee", false}, {"_tools", "none", false},
        {"plain", "x", true},   {"file-slot", "x", false}, {"missing", "x", false}, {"unlinked", "x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(slot_is_satisfied(data, c.slot, c.sha), c.satisfied) << c.slot << " " << c.sha;
    write_file(data / "store" / "_tools" / "f", "2");  // same size: still satisfied
    EXPECT_TRUE(slot_is_satisfied(data, "_tools", "tt"));
    // A recorded entry that is gone makes the slot unsatisfied, and the download list below relies
    // on this state.
    fs::remove(data / "store" / "_tools" / "f");
    EXPECT_FALSE(slot_is_satisfied(data, "_tools", "tt"));

    PackFeed feed;
    feed.slots = {{"plain", {"p.tar.zst", "pp", 1}}, {"_tools", {"t.tar.zst", "tt", 3}}};
    PackFeedEntry entry;
    entry.id = "flow";
    // plain already exists and is dropped from the result. _tools is no longer satisfied and is
    // named twice, so it comes back twice, which is why both checked elements belong to it.
    entry.slots = {"plain", "_tools", "_tools"};
    auto needed = slots_to_fetch(entry, feed, data);
    ASSERT_TRUE(needed);
    ASSERT_EQ(needed->size(), 2u);
    EXPECT_EQ((*needed)[0].name, "_tools");
    EXPECT_EQ((*needed)[1].asset.asset, "t.tar.zst");
    // A slot the feed does not offer fails the whole request, even though plain needs no download.
    entry.slots = {"gone", "plain"};
    EXPECT_EQ(slots_to_fetch(entry, feed, data).error().message(), "pack flow needs slot gone, which the feed does not offer");
}

}  // namespace
}  // namespace lwcore
