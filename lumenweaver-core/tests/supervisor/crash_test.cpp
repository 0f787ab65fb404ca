// An install killed at any moment: the next start finds the old or the new pack working, the
// launcher sees no install problem, and the store's provenance matches its slot folders.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "foundation/http_client.hpp"
#include "foundation/json.hpp"
#include "foundation/process.hpp"
#include "packs/slot_entries.hpp"
#include "packs/store_slots.hpp"
#include "supervisor/pack_feed_fixture.hpp"
#include "supervisor/pack_stage.hpp"
#include "supervisor/pack_works.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"

namespace lwcore::test {
namespace {

namespace json = fdn::json;

// The version is written into health.json, which the stage's --body-file argument hands to the
// service as its health reply, so a request to the running service tells which tree is live.
std::vector<Member> large_service_tree(const std::string& version) {
    std::vector<Member> tree = {{"server.js", AE_IFREG, std::string(fake_service_script())},
                                {"health.json", AE_IFREG, R"({"ok":true,"version":")" + version + R"("})"},
                                {"lib", AE_IFDIR, "", 0755}};
    // Enough files that a kill often lands inside the unpacking or the swap.
    for (int i = 0; i < 200; ++i) tree.push_back({"lib/m" + std::to_string(i) + ".js", AE_IFREG, std::string(2000, 'x')});
    return tree;
}

// Describes the shell as a child process that the test can kill midway, where box.run gives back
// only a finished result. Standard output is appended to `out` and standard error to the same name
// with .err.
fdn::ProcessSpec shell_spec(const ShellSandbox& box, std::vector<std::string> args, const std::string& feed,
                            const fs::path& out) {
    fdn::ProcessSpec spec;
    spec.program = shell_program().string();
    spec.args = std::move(args);
    // Only the sandbox's variables and the feed address reach the shell, so settings around the
    // test run cannot steer the install.
    spec.inherit_environment = false;
    for (const auto& [k, v] : box.env()) spec.set_env.emplace_back(k, v);
    spec.set_env.emplace_back("LW_FEED_BASE", feed);
    spec.working_dir = box.root().string();
    spec.stdout_to = fdn::Output::append_to(out.string());
    spec.stderr_to = fdn::Output::append_to(out.string() + ".err");
    spec.kill_with_parent = true;
    return spec;
}

TEST(InstallCrash, AKilledInstallLeavesAWorkingPack) {
    ShellSandbox box;
    const fdn::test::ReservedPort reserved;
    const unsigned short port = reserved.port();
    prepare_pack_stage(box, {{"base", "Base", port, {"--body-file={packRoot}/health.json"}}}, false);
    const std::vector<Member> tools1 = {{"a.txt", AE_IFREG, "hello"}};
    // The slot changes along with the pack, so the upgrade has two trees to replace and a kill can
    // fall between them.
    const std::vector<Member> tools2 = {{"a.txt", AE_IFREG, "hello"}, {"b.txt", AE_IFREG, "more"}};
    FeedServer v1(feed_answers({{{"_tools", tools1}}, {{"base", "1.0.0", large_service_tree("1.0.0"), {"_tools"}}}}));
    FeedServer v2(feed_answers({{{"_tools", tools2}}, {{"base", "1.1.0", large_service_tree("1.1.0"), {"_tools"}}}}));
    ASSERT_EQ(box.run({"install-pack", "base"}, {{"LW_FEED_BASE", v1.base()}}).exit_code, 0);
    const fs::path data = box.data_dir();
    const fs::path saved = box.root() / "saved-data";
    // Taken while only 1.0.0 is installed, before the timed upgrade changes the folder; each round
    // starts again from this copy.
    fs::copy(data, saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    // How long a whole upgrade takes here, to spread the kills over it.
    auto timed = std::chrono::steady_clock::now();
    ASSERT_EQ(box.run({"install-pack", "base"}, {{"LW_FEED_BASE", v2.base()}}).exit_code, 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - timed);

    auto manifest = parse_runtime_manifest(read_file(box.stage() / "runtime-manifest.json"));
    ASSERT_TRUE(manifest.has_value());
    // The seed is fixed, but the delays still follow the measured time, since they are drawn from
    // 0 to `latest`.
    std::mt19937 random(2026);
    // A fifth beyond the measured time, so that some kills come after the swap: a 500 ms upgrade
    // gives delays up to 600 ms.
    long latest = whole.count() * 6 / 5;
    std::set<std::string> seen;
    // Twelve rounds, and more (up to forty) until kills on both sides of the swap were seen: on a
    // busy machine the killed installs may run slower than the timed one, so while no kill has come
    // after the swap the latest kill moves later.
    for (int round = 0; round < 40 && (round < 12 || seen.size() < 2); ++round) {
        // Grows by a quarter each round: 600 ms, 750 ms, 937.5 ms. If only the new version has
        // been seen, the range stays, as early kills are already within it.
        if (round >= 12 && !seen.contains("1.1.0")) latest += latest / 4;
        SCOPED_TRACE("round " + std::to_string(round));
        // The folder is removed first because a plain copy fails on files that exist, and because
        // leftovers of the last killed install would otherwise enter this round.
        fs::remove_all(data);
        fs::copy(saved, data, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // Each round has its own output name: the files are opened for appending and the start's
        // output is compared whole, so a shared name would mix rounds.
        const fs::path out = box.root() / ("round-" + std::to_string(round));
        auto install = fdn::start_process(shell_spec(box, {"install-pack", "base"}, v2.base(), out));
        ASSERT_TRUE(install.has_value());
        // The signal goes to the whole process group, and the wait after it returns once the
        // install has ended, so the start below does not run beside it.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, latest)(random)));
        (void)install->signal_group(SIGKILL);
        (void)install->wait();

        auto start = fdn::start_process(shell_spec(box, {"start-pack", "base"}, v2.base(), out.string() + "-start"));
        ASSERT_TRUE(start.has_value());
        // Ends on the ready line or on the process's exit, so a start that fails goes straight to
        // the comparison below, which prints its error output.
        fdn::test::eventually([&] {
            if (read_file(out.string() + "-start").ends_with("running; Ctrl-C to stop\n")) return true;
            auto ended = start->poll();
            return ended && *ended;
        });
        const std::string said = read_file(out.string() + "-start");
        ASSERT_EQ(said, "pack base started and healthy on :" + std::to_string(port) + "\nrunning; Ctrl-C to stop\n")
            << read_file(out.string() + "-start.err");
        auto health = fdn::http_request({.url = "http://127.0.0.1:" + std::to_string(port) + "/health"});
        ASSERT_TRUE(health.has_value());
        // Taken from the running service rather than from a marker file, so it shows what actually
        // works after the kill.
        const std::string version = json::parse_value(health->body)->find("version")->as_string();
        EXPECT_TRUE(version == "1.0.0" || version == "1.1.0") << version;
        seen.insert(version);
        (void)::kill(start->pid(), SIGINT);
        // 130 is 128 plus SIGINT (2); a failed wait becomes -1 and fails too. The wait also lets
        // the service end before the next round needs the same port.
        EXPECT_EQ(start->wait().value_or(-1), 130);

        // A supervisor built inside the test over the same data folder, with an empty environment,
        // gives the pack list that the launcher would be shown.
        auto inst = std::make_shared<Installation>();
        inst->manifest = *manifest;
        inst->resource_dir = box.stage();
        inst->data_dir = data;
        SupervisorState supervisor(inst, platform::Environment::of({}));
        auto listed = list_packs(supervisor.context());
        ASSERT_TRUE(listed.has_value());
        for (const auto& pack : listed->find("packs")->as_array())
            EXPECT_TRUE(pack.find("installProblem")->is_null()) << json::to_compact(pack);
        auto provenance = read_slot_provenance(data, "_tools");
        ASSERT_TRUE(provenance.has_value());
        // Every entry that a merge record claims must be present in the slot folder; a record that
        // ran ahead of its files would be listed here.
        for (const auto& merged : provenance->merged)
            EXPECT_EQ(unmaterialised_entries(data / "store" / "_tools", merged.entries), std::vector<std::string>{});
    }
    // Kills before and after the swap both happened.
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace lwcore::test
