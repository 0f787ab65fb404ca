// Upgrades of a pack whose service runs, in the process that supervises it: the service released and
// started again, a swap held back by a held file, and every later way the held-back tree goes live.
#include <gtest/gtest.h>

#include <cerrno>

#include "foundation/http_client.hpp"
#include "foundation/json.hpp"
#include "packs/pack_folders.hpp"
#include "packs/pack_swap.hpp"
#include "packs/slot_merge.hpp"
#include "supervisor/pack_feed_fixture.hpp"
#include "supervisor/pack_works.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/supervisor_fixture.hpp"
#include "support/fake_service.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using test::Member;

// A release consists of the fake service's script and the health reply it serves. The version
// stands in the reply, so asking the running service tells which tree it was started from.
std::vector<Member> service_tree(const std::string& version) {
    return {{"server.js", AE_IFREG, std::string(test::fake_service_script())},
            {"health.json", AE_IFREG, R"({"ok":true,"version":")" + version + R"("})"}};
}

// Offers "base" alone, at the given version; the other default pack, "team", is not in the feed.
test::FeedContent feed_of(const std::string& version) { return {{}, {{"base", version, service_tree(version), {}}}}; }

class Upgrade : public test::SupervisorFixture {
public:
    Upgrade() : SupervisorFixture("lw-upgrade") {}
    void SetUp() override {
        // "team" is a default pack without a spec in the manifest, which a resident start has to
        // pass over.
        inst_.profile.default_packs = {"base", "team"};
        inst_.manifest.target = "linux-x86_64";
        PackSpec base;
        base.id = "base";
        base.name = "Base";
        base.port = reserve_port();
        base.health = "/health";
        base.entry = "server.js";
        // The health reply is read from the live pack folder and the dump goes outside it, so the
        // dump is not lost when the folder is swapped.
        base.args = std::vector<std::string>{"--port={port}", "--body-file={packRoot}/health.json",
                                             "--dump=" + (root_ / "dump.json").string()};
        base.dir_arg = "--dir";
        inst_.manifest.packs.push_back(base);
    }
    void TearDown() override {
        // The fault outlives the test object, and stopping the services can itself apply a
        // held-back upgrade by renaming folders. It is cleared first so that a test that failed
        // midway does not block that or the next test.
        set_rename_fault_for_tests({});
        SupervisorFixture::TearDown();
    }

    // Installs "base" from this feed as the shell that owns the given table. With table_ the
    // install knows the running service and can release it and start it again; with another table
    // it acts as a second shell that has no record of it.
    fdn::Result<std::vector<std::pair<std::string, InstallOutcome>>> install(const test::FeedServer& feed,
                                                                            SupervisorTable& table) {
        inst_.feed_base = feed.base();
        const SupervisorContext supervisor = context(table);
        // The hooks are built over the same context as the claims, so the install stops and starts
        // services through the table that was passed in.
        return install_pack_from_feed(inst_, {"base"}, supervisor.pack_claims, pack_service_hooks(supervisor), {},
                                      supervisor.environment);
    }

    // Asks the service itself rather than reading a file. Nothing comes back when no one answers,
    // the status is not 200, the body is not JSON or it has no version.
    std::optional<std::string> served_version() {
        auto r = fdn::http_request({.url = "http://127.0.0.1:" + std::to_string(inst_.manifest.packs[0].port) + "/health"});
        if (!r || r->status != 200) return std::nullopt;
        auto v = json::parse_value(r->body);
        if (!v || !v->find("version")) return std::nullopt;
        return v->find("version")->as_string();
    }

    std::string pack_dir() const { return (inst_.data_dir / "packs" / "base").string(); }
};

TEST_F(Upgrade, ARunningServiceIsReleasedAndStartedAgainWithItsFolder) {
    test::FeedServer v1(test::feed_answers(feed_of("1.0.0")));
    ASSERT_TRUE(install(v1, table_).has_value());
    // The folder is given only here. The upgrade has to remember it and pass it on when it starts
    // the service again.
    ASSERT_TRUE(launch_pack_service(context(), "base", std::string("/srv/a")).has_value());
    EXPECT_EQ(served_version(), "1.0.0");

    test::FeedServer v2(test::feed_answers(feed_of("1.1.0")));
    testing::internal::CaptureStderr();
    auto upgraded = install(v2, table_);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(upgraded.has_value()) << upgraded.error().text;
    EXPECT_NE(log.find("] pack base and its owned process tree released for immediate upgrade\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] pack base 1.1.0 installed at " + pack_dir() + " (immediate upgrade)\n"), std::string::npos) << log;
    // The service started by the upgrade is recorded in the same table, so this shell can still
    // stop it.
    EXPECT_TRUE(is_supervised(context(), "base"));
    EXPECT_EQ(served_version(), "1.1.0");
    auto dump = json::parse_value(*test::wait_for_file(root_ / "dump.json"));
    ASSERT_TRUE(dump.has_value());
    const auto& argv = dump->find("argv")->as_array();
    // Below two arguments the unsigned subtraction in the next check would wrap around to a huge
    // index.
    ASSERT_GE(argv.size(), 2u);
    // The folder argument and its value come after all of the pack's own arguments.
    EXPECT_EQ(argv[argv.size() - 2].as_string(), "--dir");
    EXPECT_EQ(argv.back().as_string(), "/srv/a");
}

TEST_F(Upgrade, AHeldBackUpgradeIsAppliedLater) {
    struct Case {
        const char* name;
        // Runs the way that applies it; the mode the log names.
        std::function<void(Upgrade&)> apply;
        std::string mode;
    };
    // Each case applies the same held-back tree in another way. The mode is the text in brackets
    // at the end of the log line, which tells the ways apart.
    const Case cases[] = {
        {"stop_pack",
         [](Upgrade& t) {
             auto stopped = stop_pack(t.context(), "base");
             ASSERT_TRUE(stopped.has_value());
             EXPECT_EQ(json::to_compact(*stopped), R"({"ok":true,"stopped":true})");
         },
         "pack stopped"},
        {"shell exit", [](Upgrade& t) { stop_services_on_shell_exit(t.context()); }, "shell exit"},
        {"apply_pending_upgrade",
         [](Upgrade& t) {
             // Unlike the stop and the shell exit, this way leaves the service running afterwards,
             // now from the new tree.
             auto applied = apply_pending_upgrade(t.context(), "base");
             ASSERT_TRUE(applied.has_value()) << applied.error().text;
             EXPECT_EQ(json::to_compact(*applied), R"({"ok":true,"id":"base","state":"installed","pending":false,"version":"1.1.0"})");
             EXPECT_EQ(t.served_version(), "1.1.0");  // started again
         },
         "immediate upgrade"},
        {"packaged start",
         [](Upgrade& t) {
             // A new start: this shell runs no service yet.
             (void)take_supervised_process(t.context(), "base");
             // A resident start does nothing unless the shell is packaged. The flag is put back so
             // that the next case begins like the others.
             t.inst_.is_packaged = true;
             start_resident_packs(t.context());
             t.inst_.is_packaged = false;
             EXPECT_EQ(t.served_version(), "1.1.0");
         },
         "resident startup"},
    };
    test::FeedServer v1(test::feed_answers(feed_of("1.0.0")));
    test::FeedServer v2(test::feed_answers(feed_of("1.1.0")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The service of the case before may still run from the folder that is removed next, and
        // its record would make the launch below answer that it is already running.
        stop_services_on_shell_exit(context());
        fs::remove_all(inst_.data_dir);
        ASSERT_TRUE(install(v1, table_).has_value());
        ASSERT_TRUE(launch_pack_service(context(), "base").has_value());
        // Another shell's install, whose move of the live tree keeps meeting a held file.
        set_rename_fault_for_tests([](const fs::path& from, const fs::path& to) {
            // The returned number is the error the rename reports, and zero lets it through. Only
            // moving the live folder aside is refused, so the new tree is still downloaded and
            // staged as usual.
            return from.filename() == "base" && to.filename().string().starts_with(".previous-base-") ? EBUSY : 0;
        });
        // An empty table makes this install a stranger to the service that table_ records, which
        // stays recorded there for the case to act on.
        SupervisorTable other;
        auto held = install(v2, other);
        // Cleared at once, since applying the upgrade needs the very rename that was refused.
        set_rename_fault_for_tests({});
        ASSERT_FALSE(held.has_value());
        EXPECT_EQ(held.error().text,
                  "base upgrade to 1.1.0 could not be activated after releasing its processes: cannot move previous pack "
                  "aside: Device or resource busy (os error 16). The old component was not restarted.");
        // The failed swap loses nothing: the new version waits with its marker while the live
        // folder still carries the stamp 1.0.0.
        EXPECT_EQ(read_pending_marker(inst_.data_dir, "base")->version, "1.1.0");
        EXPECT_EQ(test::read_file(fs::path(pack_dir()) / ".pack-version"), "1.0.0");
        inst_.feed_base = v2.base();

        testing::internal::CaptureStderr();
        c.apply(*this);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(test::read_file(fs::path(pack_dir()) / ".pack-version"), "1.1.0");
        // Once applied, the staged folder is gone, so a later start finds nothing left to apply.
        EXPECT_FALSE(fs::exists(pending_pack_dir(inst_.data_dir, "base")));
        EXPECT_NE(log.find("] pack base 1.1.0 installed at " + pack_dir() + " (" + c.mode + ")\n"), std::string::npos) << log;
    }
}

// The fixture's shell is not packaged. The start must then leave no trace at all: no log line, no
// request to the feed and not even a data folder.
TEST_F(Upgrade, ResidentStartFromAStageDoesNothing) {
    test::FeedServer v1(test::feed_answers(feed_of("1.0.0")));
    inst_.feed_base = v1.base();
    testing::internal::CaptureStderr();
    start_resident_packs(context());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(v1.requests().empty());
    EXPECT_FALSE(fs::exists(inst_.data_dir));
}

TEST_F(Upgrade, ResidentStartInstallsUpgradesAndStartsTheDefaultPacks) {
    inst_.is_packaged = true;
    test::FeedServer v1(test::feed_answers(feed_of("1.0.0")));
    inst_.feed_base = v1.base();
    testing::internal::CaptureStderr();
    start_resident_packs(context());
    std::string log = testing::internal::GetCapturedStderr();
    const std::string port = std::to_string(inst_.manifest.packs[0].port);
    EXPECT_NE(log.find("] pack base 1.0.0 installed at " + pack_dir() + " (resident install)\n"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(] resident pack base: {"ok":true,"port":)" + port + R"(,"outcome":"spawned"})"), std::string::npos) << log;
    // A default pack that the manifest does not know is passed over without a word, not reported
    // as a failure.
    EXPECT_EQ(log.find("team"), std::string::npos) << log;
    EXPECT_EQ(served_version(), "1.0.0");

    test::FeedServer v2(test::feed_answers(feed_of("1.10.0")));
    inst_.feed_base = v2.base();
    testing::internal::CaptureStderr();
    // The service from the first start is still running here, so this start has to upgrade a pack
    // in use.
    start_resident_packs(context());
    log = testing::internal::GetCapturedStderr();
    // 1.10.0 is newer than 1.0.0; the upgrade started the service again, which the start then finds.
    EXPECT_NE(log.find("] pack base 1.10.0 installed at " + pack_dir() + " (resident install)\n"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(] resident pack base: {"ok":true,"port":)" + port + R"(,"outcome":"already_ours"})"), std::string::npos)
        << log;
    EXPECT_EQ(served_version(), "1.10.0");
}


// Sets up one pack for each state the listing can tell, most of them by placing folders and stamps
// by hand, and compares every row in full.
TEST_F(Upgrade, ListingTellsInstalledBundledPendingProblemAndRunning) {
    test::FeedServer v1(test::feed_answers(feed_of("1.0.0")));
    ASSERT_TRUE(install(v1, table_).has_value());
    ASSERT_TRUE(launch_pack_service(context(), "base").has_value());
    auto add = [&](std::string id, bool service) {
        PackSpec p;
        p.id = id;
        p.name = id;
        p.port = 4000;
        p.health = "/health";
        // The entry is what makes a pack a service: the rows without one are neither launchable
        // nor a workbench.
        if (service) p.entry = "main.js";
        inst_.manifest.packs.push_back(p);
    };
    // These two ids differ only in letter case and must stay two packs, each with its own row.
    add("flow", false);
    add("Flow", true);
    add("bundled", true);
    add("nostamp", true);
    add("pending", true);
    add("recorded", true);
    const fs::path packs = inst_.data_dir / "packs";
    // A folder shipped with the resources counts as installed even without a stamp, and its
    // version is then null.
    fs::create_directories(inst_.resource_dir / "packs" / "bundled");
    // In the data folder the stamp is required: the same bare folder there counts as not installed
    // and is listed with a problem.
    fs::create_directories(packs / "nostamp");
    test::write_file(packs / "pending" / ".pack-version", "1.0.0");
    // The staged tree has its own stamp and marker beside the live one, so the listing shows 1.0.0
    // as installed and 2.0.0 as pending.
    test::write_file(pending_pack_dir(inst_.data_dir, "pending") / ".pack-version", "2.0.0");
    test::write_file(pending_pack_dir(inst_.data_dir, "pending") / ".pending-upgrade.json",
                     *serialize_pending_marker({"2.0.0", std::string(64, 'a'), "p.tar.zst", "2026-01-01T00:00:00Z"}));
    test::write_file(packs / "recorded" / ".pack-version", "3.0.0");
    // A recorded failure does not make the pack count as missing: it stays installed at 3.0.0, and
    // the record's text becomes its problem.
    write_recovery_record(packs, {"recorded", std::nullopt, std::nullopt, "an earlier swap failed", "2026-01-01T00:00:00Z"});

    auto listed = list_packs(context());
    ASSERT_TRUE(listed.has_value());
    const std::string text = json::to_compact(*listed);
    EXPECT_TRUE(text.starts_with(R"({"core":{"version":"1.3.114","productName":""},"target":"linux-x86_64","node":"",)"
                                 R"("profile":{"profileId":"full","source":"","defaultPacks":["base","team"],"trayFaces":[],"firstRun":""},"packs":[)"))
        << text;
    struct Case {
        std::string id;
        std::string rest;  // the members after "port"
    };
    const Case cases[] = {
        {"base", R"("launchable":true,"workbench":true,"installed":true,"bundled":false,"installedVersion":"1.0.0","installProblem":null,"pendingVersion":null,"running":true,"defaultForProfile":true,"bytes":0)"},
        {"flow", R"("launchable":false,"workbench":false,"installed":false,"bundled":false,"installedVersion":null,"installProblem":null,"pendingVersion":null,"running":false,"defaultForProfile":false,"bytes":0)"},
        {"Flow", R"("launchable":true,"workbench":true,"installed":false,"bundled":false,"installedVersion":null,"installProblem":null,"pendingVersion":null,"running":false,"defaultForProfile":false,"bytes":0)"},
        {"bundled", R"("launchable":true,"workbench":true,"installed":true,"bundled":true,"installedVersion":null,"installProblem":null,"pendingVersion":null,"running":false,"defaultForProfile":false,"bytes":0)"},
        {"nostamp", R"("launchable":true,"workbench":true,"installed":false,"bundled":false,"installedVersion":null,"installProblem":"no .pack-version stamp","pendingVersion":null,"running":false,"defaultForProfile":false,"bytes":0)"},
        {"pending", R"("launchable":true,"workbench":true,"installed":true,"bundled":false,"installedVersion":"1.0.0","installProblem":null,"pendingVersion":"2.0.0","running":false,"defaultForProfile":false,"bytes":0)"},
        {"recorded", R"("launchable":true,"workbench":true,"installed":true,"bundled":false,"installedVersion":"3.0.0","installProblem":"an earlier swap failed","pendingVersion":null,"running":false,"defaultForProfile":false,"bytes":0)"},
    };
    const auto& got = listed->find("packs")->as_array();
    // The loop below indexes both lists with the same counter, so a differing length has to end
    // the test here.
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& c = cases[i];
        // The base pack's port is reserved at run time; the others share the fixed 4000, which is
        // never opened because none of them is started.
        const std::string port = std::to_string(c.id == "base" ? inst_.manifest.packs[0].port : 4000);
        EXPECT_EQ(json::to_compact(got[i]), R"({"id":")" + c.id + R"(","name":")" + (c.id == "base" ? "Base" : c.id) +
                                                R"(","port":)" + port + "," + c.rest + "}");
    }
}


TEST_F(Upgrade, AStartRepairsATreeThatAnInterruptedSwapLeftMissing) {
    test::FeedServer v1(test::feed_answers(feed_of("1.0.0")));
    ASSERT_TRUE(install(v1, table_).has_value());
    const fs::path packs = inst_.data_dir / "packs";
    const fs::path backup = packs / ".previous-base-1-5";
    // This is the state between the two moves of a swap: the live tree is already set aside and no
    // new one has taken its place.
    fs::rename(packs / "base", backup);

    // An install that is still at work elsewhere (here: a live process's incoming tree) is left alone.
    fs::create_directories(packs / (".incoming-base-" + std::to_string(::getpid())));
    // Restoring the backup now could collide with the other install's own move, so the launch
    // reports the pack as missing instead.
    auto busy = launch_pack_service(context(), "base");
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().text, "Base is not installed. Install it first.");
    // With no install at work any more, the backup is all that is left, and the same launch may
    // now put it back.
    fs::remove_all(packs / (".incoming-base-" + std::to_string(::getpid())));

    testing::internal::CaptureStderr();
    auto started = launch_pack_service(context(), "base");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error().text;
    EXPECT_NE(log.find("] pack base: previous pack restored from " + backup.string() + "\n"), std::string::npos) << log;
    // The restored tree is not only in place but complete enough to serve its old version.
    EXPECT_EQ(served_version(), "1.0.0");
}

}  // namespace
}  // namespace lwcore
