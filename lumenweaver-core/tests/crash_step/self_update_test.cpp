// A packaged shell's self-update stopped at every failure point its install passes, one run per
// passing, on a file system that exchanges two folders in one step and on one that cannot: the
// program's path always starts a shell, which settles what the stopped install left and runs the old
// release or the new one whole.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "crash_step/crash_step_support.hpp"
#include "foundation/crash_point.hpp"
#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "support/eventually.hpp"
#include "support/feed_server.hpp"
#include "support/headless_shell.hpp"
#include "support/release_signer.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {
namespace {

namespace json = fdn::json;

std::string feed_for(const std::string& version, const std::string& url, const std::string& signature) {
    return json::to_compact(
        json::Value::ordered_object().set("version", version).set("url", url).set("signature", fdn::base64_encode(signature)));
}

// Bounded polling, for a hung shell only.
bool eventually(const std::function<bool()>& done) {
    return fdn::test::eventually(done, std::chrono::seconds(60));
}

class SelfUpdateStopped : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fdn::crash_points_built()) GTEST_SKIP() << "built without failure points";
        signer = ReleaseSigner::of_build();
        if (!signer) GTEST_SKIP() << "this build carries a release key, whose secret half the tests do not hold";
        // The release: the installed tree and a marker, in one top folder of the folder's name.
        const fs::path release = box.root() / "release";
        fs::create_directories(release);
        copy_tree(resource, release / resource.filename());
        write_file(release / resource.filename() / "release-marker", "2.0.0");
        const fs::path package = box.root() / "core-2.0.0.tar.zst";
        ASSERT_EQ(std::system(("tar --zstd -cf '" + package.string() + "' -C '" + release.string() + "' '" +
                               resource.filename().string() + "'")
                                  .c_str()),
                  0);
        bytes = read_file(package);
        old_tree = listing(resource, false);
        new_tree = listing(release / resource.filename(), false);
        copy_tree(resource, saved);
    }
    // The installed release back as it was, nothing beside it, and a feed that offers 2.0.0 once.
    void reset() {
        for (const auto& e : fs::directory_iterator(box.root()))
            if (e.path().filename().string().starts_with(".install")) fs::remove_all(e.path());
        copy_tree(saved, resource);
        feed.reset();
        packages.emplace(std::map<std::string, std::vector<FeedAnswer>>{{"/core-2.0.0.tar.zst", {{200, bytes}}}});
        feed.emplace(std::map<std::string, std::vector<FeedAnswer>>{
            {"/latest.json",
             {{200, feed_for("2.0.0", packages->base() + "/core-2.0.0.tar.zst", signer->sign(bytes, "timestamp:1\tversion:2.0.0"))},
              {200, feed_for("1.3.114", "http://127.0.0.1:9/none", "")}}}});
        for (const char* file : {"control", "out.txt", "err.txt"}) fs::remove(box.root() / file);
    }
    // A tray-only shell with no window installs a verified download at once.
    std::map<std::string, std::string> env(bool exchange) const {
        return {{"LW_UPDATE_ENDPOINT", feed->base() + "/latest.json"},
                {"LW_UPDATE_CHECK_TIME_SCALE", "0.0001"},
                {"LUMENWEAVER_TRAY_ONLY", ""},
                {"LW_UPDATE_RENAME_EXCHANGE", exchange ? "1" : "0"}};
    }
    std::vector<std::string> names_beside() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(box.root()))
            if (e.path().filename().string().starts_with(".install")) names.push_back(e.path().filename().string());
        return names;
    }

    ShellSandbox box;
    const fs::path login_entry = box.root() / "xdg-config" / "autostart" / "Lumenweaver-Tray.desktop";
    const fs::path scheme_entry = box.xdg_data() / "applications" / "lumenweaver.desktop";
    const fs::path exe = install_copy(box, manifest_text());
    const fs::path resource = exe.parent_path();
    const fs::path saved = box.root() / "saved-install";
    std::optional<ReleaseSigner> signer;
    std::string bytes;
    std::vector<std::string> old_tree, new_tree;
    std::optional<FeedServer> packages, feed;
};

TEST_F(SelfUpdateStopped, EveryStepLeavesAProgramThatStartsAWholeRelease) {
    const struct {
        bool exchange;
        std::vector<std::string> steps;
    } modes[] = {
        {true, {"update.install.unpacked", "update.install.exchanged"}},
        {false, {"update.install.unpacked", "update.install.placed", "update.install.linked", "update.install.switched"}},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.exchange ? "rename exchange" : "no rename exchange");
        // The reference: the update traced, up to the restarted shell's start.
        reset();
        const fs::path trace = box.root() / (mode.exchange ? "trace-exchange" : "trace-links");
        auto traced_env = env(mode.exchange);
        traced_env["LW_CRASH_TRACE"] = trace.string();
        {
            HeadlessShell shell(box, traced_env, exe, {}, "ready");
            ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
            fdn::test::eventually([&] { return occurrences(shell.out(), "ready\n") >= 2; }, std::chrono::seconds(60));
            ASSERT_EQ(occurrences(shell.out(), "ready\n"), 2u) << shell.out() << shell.err();
        }
        std::vector<std::string> steps;
        for (const auto& line : trace_lines(trace))
            if (line.starts_with("update.")) steps.push_back(line);
        ASSERT_EQ(steps, mode.steps);

        bool new_before = false;
        std::set<bool> seen;
        for (const Passing& at : passings_in(steps)) {
            SCOPED_TRACE("stopped at " + at.spec());
            reset();
            auto stopping = env(mode.exchange);
            stopping["LW_CRASH_AT"] = at.spec();
            {
                HeadlessShell shell(box, stopping, exe, {}, "ready");
                ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
                auto code = shell.process().wait_for(std::chrono::seconds(120));
                ASSERT_TRUE(code && *code) << shell.err();
                ASSERT_EQ(**code, 128 + SIGKILL) << shell.err();
            }
            for (const char* file : {"control", "out.txt", "err.txt"}) fs::remove(box.root() / file);

            // The program's path starts a shell, which settles what the stop left. Its entries by
            // which the session and the login start it (the login one written afresh) name that path,
            // which later updates keep.
            fs::remove(box.data_dir() / "tray-startup-initialized");
            fs::remove(login_entry);
            HeadlessShell again(box, env(mode.exchange), exe, {}, "ready");
            ASSERT_TRUE(again.started()) << again.out() << again.err();
            const std::string exec = "\nExec=\"" + exe.string() + "\" --tray-only";
            EXPECT_TRUE(eventually([&] { return fs::exists(login_entry) && read_file(login_entry).ends_with(exec + "\n"); }))
                << (fs::exists(login_entry) ? read_file(login_entry) : "no login entry");
            EXPECT_TRUE(eventually([&] { return fs::exists(scheme_entry) && read_file(scheme_entry).find(exec + " %u\n") != std::string::npos; }))
                << (fs::exists(scheme_entry) ? read_file(scheme_entry) : "no scheme entry");
            const fs::path runs_from = fs::canonical(exe).parent_path();
            const bool is_new = fs::exists(runs_from / "release-marker");
            EXPECT_EQ(listing(runs_from, false), is_new ? new_tree : old_tree);
            EXPECT_EQ(names_beside(), std::vector<std::string>{});
            // Inside the installed folder: the release, or the program's link and the one release it
            // leads into.
            std::vector<std::string> inside = listing(resource, false);
            if (runs_from != resource) {
                const std::string release = runs_from.filename().string();
                std::vector<std::string> expected = {"lumenweaver-core -> " + release + "/lumenweaver-core", release + "/"};
                for (const auto& name : listing(runs_from, false)) expected.push_back(release + "/" + name);
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(inside, expected);
            }
            EXPECT_FALSE(new_before && !is_new) << "the old release came back after the new one was in place";
            new_before = is_new;
            seen.insert(is_new);
        }
        EXPECT_EQ(seen, (std::set<bool>{false, true}));
    }
}

}  // namespace
}  // namespace lwcore::test
