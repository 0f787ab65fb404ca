// A packaged copy of the shell updating itself from a fake release feed on loopback: the newer release
// it downloads and verifies with the build's key replaces its resource folder, and the new program
// takes the old one's process with the same arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/feed_server.hpp"
#include "support/headless_shell.hpp"
#include "support/release_signer.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {
namespace {

namespace json = fdn::json;

std::string feed_for(const std::string& version, const std::string& url, const std::string& signature) {
    return json::to_compact(json::Value::ordered_object()
                                .set("version", version)
                                .set("url", url)
                                .set("signature", fdn::base64_encode(signature)));
}

// A packaged copy and a feed that offers it release 2.0.0 once: a copy of its resource folder with a
// marker, in one top folder of the folder's name, signed with the build's key.
class SelfUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        signer = ReleaseSigner::of_build();
        if (!signer) GTEST_SKIP() << "this build carries a release key, whose secret half the tests do not hold";
        // Its resident pack "base" is a supervised service that writes down its process id.
        std::string manifest = manifest_text();
        const std::string comment = R"("comment": {"x": 1})";
        manifest.replace(manifest.find(comment), comment.size(), R"("args": ["--port={port}", "--dump=)" + service_dump.string() +
                                                                   R"(", "--signals=)" + service_signals.string() + R"("])");
        write_file(resource / "runtime-manifest.json", manifest);
        write_fake_service(resource / "packs" / "base" / "server.js");
        fs::create_directories(resource / "store" / "node-22.11.0" / "bin");
        fs::create_symlink("/usr/bin/node", resource / "store" / "node-22.11.0" / "bin" / "node");
        // The release leaves out the store, whose link leads outside the folder.
        const fs::path release = box.root() / "release";
        fs::create_directories(release);
        fs::copy(resource, release / resource.filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        write_file(release / resource.filename() / "release-marker", "2.0.0");
        const fs::path package = box.root() / "core-2.0.0.tar.zst";
        const std::string name = resource.filename().string();
        ASSERT_EQ(std::system(("tar --zstd -cf '" + package.string() + "' -C '" + release.string() + "' --exclude='" +
                               name + "/store' '" + name + "'")
                                  .c_str()),
                  0);
        bytes = read_file(package);
        serve();
    }
    // A feed that offers the release once; a restarted shell's own check then finds itself current.
    void serve() {
        feed.reset();
        packages.emplace(std::map<std::string, std::vector<FeedAnswer>>{{"/core-2.0.0.tar.zst", {{200, bytes}}}});
        feed.emplace(std::map<std::string, std::vector<FeedAnswer>>{
            {"/latest.json",
             {{200, feed_for("2.0.0", packages->base() + "/core-2.0.0.tar.zst", signer->sign(bytes, "timestamp:1\tversion:2.0.0"))},
              {200, feed_for("1.3.114", "http://127.0.0.1:9/none", "")}}}});
    }
    std::map<std::string, std::string> env(bool tray_only) const {
        // The updater's thread pauses after it logs the download, as a busy machine may take the
        // processor from it there: the tests act on that line as soon as they read it.
        std::map<std::string, std::string> e = {{"LW_UPDATE_ENDPOINT", feed->base() + "/latest.json"},
                                                {"LW_UPDATE_CHECK_TIME_SCALE", "0.0001"},
                                                {"LW_LOG_LINE_DELAY_MS", "800"},
                                                {"LW_LOG_LINE_DELAY_AFTER", "update downloaded: "}};
        if (tray_only) e["LUMENWEAVER_TRAY_ONLY"] = "";
        return e;
    }
    // The process id of the service the shell started.
    int service_pid() const {
        const auto dump = wait_for_file(service_dump);
        if (!dump) return 0;
        const auto doc = json::parse_value(*dump);
        return doc && doc->find("pid") && doc->find("pid")->is_u64() ? static_cast<int>(doc->find("pid")->as_u64()) : 0;
    }
    bool nothing_beside() const {
        for (const auto& e : fs::directory_iterator(resource.parent_path()))
            if (e.path().filename().string().starts_with(".install")) return false;
        return true;
    }

    ShellSandbox box;
    const fs::path exe = install_copy(box, manifest_text());
    const fs::path resource = exe.parent_path();
    const fs::path service_dump = box.root() / "service.json";
    // The signals the service received: a stop by the shell's shutdown sends SIGTERM first.
    const fs::path service_signals = box.root() / "service-signals";
    std::optional<ReleaseSigner> signer;
    std::string bytes;
    std::optional<FeedServer> packages, feed;
};

TEST_F(SelfUpdate, ThePageOrTheIdleWatcherInstallsAndTheNewProgramTakesTheProcessWithItsArguments) {
    struct Case {
        const char* name;
        bool tray_only;
        // The line each start of the shell writes once.
        std::string started;
    } cases[] = {
        {"asked for by a page", false, "window-created home lwui://localhost/index.html"},
        {"a tray-only shell with no window", true, "ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve();
        for (const char* file : {"control", "out.txt", "err.txt"}) fs::remove(box.root() / file);
        HeadlessShell shell(box, env(c.tray_only), exe, {"--profile", "full"}, c.started);
        ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
        ASSERT_TRUE(wait_for_log(shell, "] update downloaded: v2.0.0")) << shell.err();
        const std::string proc = "/proc/" + std::to_string(shell.process().pid());
        const std::string command_line = read_file(proc + "/cmdline");
        // Only the first start has the release that carries the service's runtime.
        const int service = c.tray_only ? 0 : service_pid();
        ASSERT_TRUE(c.tray_only || (service > 0 && wait_for_log(shell, "] resident pack base: "))) << shell.err();
        if (!c.tray_only) {
            // The second comes while the first one's install waits.
            shell.send_at_once({"invoke home update_install {}", "invoke home update_install {}"});
            EXPECT_EQ(shell.wait_for_replies(2), (std::vector<std::string>{R"(ok {"ok":true})", R"(ok {"ok":true})"}));
        }
        ASSERT_TRUE(wait_for_log(shell, "] installing update and restarting")) << shell.err();
        // The new program came up in the same process: through the broker's port and the instance
        // lock, which the old one let go, to the end of its start.
        fdn::test::eventually([&] { return occurrences(shell.out(), c.started + "\n") >= 2; }, std::chrono::seconds(60));
        ASSERT_EQ(occurrences(shell.out(), c.started + "\n"), 2u) << shell.out() << shell.err();
        EXPECT_EQ(occurrences(shell.err(), "] installing update and restarting"), 1u) << shell.err();
        EXPECT_EQ(read_file(resource / "release-marker"), "2.0.0");
        EXPECT_EQ(fs::read_symlink(proc + "/exe"), fs::canonical(exe));
        EXPECT_EQ(read_file(proc + "/cmdline"), command_line);
        EXPECT_NE(command_line.find(std::string("\0--profile\0full\0", 16)), std::string::npos);
        EXPECT_TRUE(nothing_beside());
        EXPECT_FALSE(fs::exists(box.data_dir() / "updates" / "update-2.0.0.tar.zst"));
        if (service) {
            EXPECT_TRUE(process_gone(service)) << "the supervised service outlived the restart";
            EXPECT_EQ(read_file(service_signals), "SIGTERM\n") << "the service was not stopped by the shutdown";
        }
        if (!c.tray_only) {
            // The restarted shell answers, from a fresh record.
            shell.send("invoke home update_install {}");
            const auto replies = shell.wait_for_replies(3);
            ASSERT_EQ(replies.size(), 3u) << shell.out();
            EXPECT_EQ(replies[2], R"(ok {"ok":false,"reason":"No update downloaded"})");
        }
        (void)shell.process().kill_tree();
        fs::remove(resource / "release-marker");
    }
}

TEST_F(SelfUpdate, QuittingInstallsTheHeldUpdateAndTheExitGoesOn) {
    HeadlessShell shell(box, env(false), exe);
    ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
    ASSERT_TRUE(wait_for_log(shell, "] update downloaded: v2.0.0")) << shell.err();
    const int service = service_pid();
    ASSERT_GT(service, 0) << shell.err();
    // Supervised once it answered its health check.
    ASSERT_TRUE(wait_for_log(shell, "] resident pack base: ")) << shell.err();
    shell.send("dialog-answer 0");
    shell.send("menu tray-quit");
    auto code = shell.process().wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, 0) << shell.err();
    EXPECT_EQ(read_file(resource / "release-marker"), "2.0.0");
    EXPECT_TRUE(nothing_beside());
    EXPECT_EQ(shell.err().find("install-on-quit failed"), std::string::npos) << shell.err();
    EXPECT_EQ(occurrences(shell.out(), "window-created home"), 1u) << shell.out();
    EXPECT_FALSE(fs::exists(box.home() / ".rovoze" / "tray-agent.lock"));
    EXPECT_TRUE(process_gone(service));
    EXPECT_EQ(read_file(service_signals), "SIGTERM\n") << shell.err();
}

}  // namespace
}  // namespace lwcore::test
