// Activations of the running shell, black-box: the built shell with the headless desktop over a
// developer stage whose pack "build" is the fake service, its real broker on 3512 (this program runs
// in a network namespace of its own), second starts that forward their link to it, auth callbacks at
// start against the fake identity authority, and the links and new windows of its pages.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "sharing/sharing_window.hpp"
#include "support/eventually.hpp"
#include "support/fake_identity.hpp"
#include "support/fake_service.hpp"
#include "support/headless_shell.hpp"
#include "support/loopback.hpp"

namespace lwcore::test {
namespace {

// The stage: the shared Node runtime and pack "build" (the fake service) on `port`.
void prepare_build_stage(const ShellSandbox& box, unsigned short port) {
    fs::create_directories(box.stage() / "store" / "node-22.11.0" / "bin");
    fs::create_symlink("/usr/bin/node", box.stage() / "store" / "node-22.11.0" / "bin" / "node");
    write_fake_service(box.stage() / "packs" / "build" / "server.js");
    box.set_manifest(R"({
  "schema": "lumenweaver.runtime-manifest.v1",
  "target": "linux-x86_64",
  "core": {"id": "lumenweaver-core", "productName": "Lumenweaver", "identifier": "app.lumenweaver.core", "version": "1.3.114"},
  "node": {"version": "22.11.0", "storeSlot": "node-22.11.0", "file": "bin/node"},
  "packs": [
    {"id": "build", "name": "LW Code Build", "port": )" + std::to_string(port) +
                     R"(, "health": "/health", "entry": "server.js", "args": ["--port={port}"]}
  ],
  "profiles": {
    "full": {"defaultPacks": [], "trayFaces": ["home", "sharing", "quit"], "firstRun": "home"},
    "compute": {"defaultPacks": [], "trayFaces": ["sharing", "quit"], "firstRun": "sharing"}
  }
}
)");
}

std::size_t count_lines(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        n += (at == 0 || text[at - 1] == '\n') && (at + line.size() == text.size() || text[at + line.size()] == '\n');
    return n;
}

TEST(ShellActivation, SecondStartsForwardTheirLinksToTheRunningShell) {
    ShellSandbox box;
    const fdn::test::ReservedPort reserved;
    const unsigned short port = reserved.port();
    const std::string p = std::to_string(port);
    prepare_build_stage(box, port);
    HeadlessShell shell(box, {{"LW_SUPERVISOR_TIME_SCALE", "0.5"}});
    ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
    const std::string home = "window-created home lwui://localhost/index.html";
    const std::string setup = "window-created sharing-setup lwui://localhost/sharing.html";
    const std::string build = "window-created build-" + p + " http://127.0.0.1:" + p + "/";

    auto second = [&](const std::string& link) {
        const RunResult r = box.run({link});
        EXPECT_EQ(r.exit_code, 0) << link << "\n" << r.err;
    };
    // A Sharing open goes on for a while after the lines the test sees (its window is created or
    // brought forward, then the other Sharing window hidden, then it ends): a link that comes
    // meanwhile is folded into it and does nothing, so such a link is sent again.
    const auto until_taken = [&](const std::function<void()>& send, const std::function<bool()>& taken) {
        return send_until_taken(shell, send, taken, kSharingOpenCoalesced);
    };
    const auto has_line = [&](const std::string& line) { return count_lines(shell.out(), line) > 0; };
    second("lumenweaver://tray?action=open-home");
    second("lumenweaver://x?action=open%2Dhome");
    ASSERT_TRUE(shell.wait_for_line("focused home"));
    second("lumenweaver://x?transaction=autostart-on");
    ASSERT_TRUE(shell.wait_for_line(setup)) << shell.out();
    second("lumenweaver://x?action=open-flow");
    ASSERT_TRUE(wait_for_log(shell, "] pack build healthy on :" + p)) << shell.err();
    ASSERT_TRUE(shell.wait_for_line(build)) << shell.out();
    EXPECT_TRUE(shell.wait_for_line("window-options build-" + p +
                                    " title=LW Code Build size=1440x900 min=900x600 scripts=2 drops=page"));
    second("lumenweaver://x?action=open-flow");
    // The first autostart link's open may still be ending: the second one brings the setup window
    // forward once it is taken.
    ASSERT_TRUE(until_taken([&] { second("lumenweaver://x?transaction=autostart-on"); },
                            [&] { return has_line("focused sharing-setup"); }))
        << shell.out() << shell.err();
    ASSERT_TRUE(shell.wait_for_line("focused build-" + p)) << shell.out();
    shell.settle();
    const std::string out = shell.out();
    EXPECT_EQ(count_lines(out, home), 1u) << out;
    EXPECT_EQ(count_lines(out, setup), 1u) << out;
    EXPECT_EQ(count_lines(out, build), 1u) << out;
    EXPECT_EQ(out.find("dialog"), std::string::npos) << out;

    // Links the Sharing page follows: a tray link starts its work, the Sharing link changes nothing.
    shell.send("pick-answer /no/such/path");
    shell.send("page-navigate sharing-setup lumenweaver://tray?action=open-file");
    ASSERT_TRUE(shell.wait_for_line("navigation-cancelled sharing-setup lumenweaver://tray?action=open-file")) << shell.out();
    ASSERT_TRUE(wait_for_log(shell, "] open local file failed: path not found")) << shell.err();
    // The second autostart link's open may still be ending too.
    const std::string suppressed = "background Rovoze Sharing activation suppressed; no window is created, shown, "
                                   "focused or navigated";
    ASSERT_TRUE(until_taken([&] { shell.send("page-navigate sharing-setup lumenweaver://sharing?action=open-sharing"); },
                            [&] { return shell.err().find(suppressed) != std::string::npos; }))
        << shell.err();
    EXPECT_TRUE(shell.wait_for_line("navigation-cancelled sharing-setup lumenweaver://sharing?action=open-sharing")) << shell.out();

    // New windows the Build page asks for: web addresses go to the browser, nothing else opens.
    const std::string label = "build-" + p;
    shell.send("new-window " + label + " https://example.invalid/a");
    ASSERT_TRUE(shell.wait_for_line("open-url https://example.invalid/a")) << shell.out();
    shell.send("new-window " + label + " https://user@example.invalid/b");
    shell.send("new-window " + label + " mailto:someone@example.invalid");
    shell.send("opener-fail no browser here");
    shell.send("new-window " + label + " https://example.invalid/c");
    ASSERT_TRUE(shell.wait_for_line("dialog Could not open browser: cannot open Rovoze website: no browser here")) << shell.out();
    shell.settle();
    const std::string after = shell.out();
    EXPECT_EQ(after.find("open-url https://user@"), std::string::npos);
    EXPECT_EQ(after.find("open-url mailto:"), std::string::npos);
    std::size_t created = 0;
    for (std::size_t at = after.find("window-created "); at != std::string::npos; at = after.find("window-created ", at + 1)) ++created;
    EXPECT_EQ(created, 3u) << after;
}

TEST(ShellActivation, AnAuthCallbackAtStartIsAdoptedOrRefused) {
    FakeIdentity identity;
    const std::string ticket(64, 'a');
    struct Row {
        std::string origin;
        bool adopted;
    };
    const Row rows[] = {{identity.origin(), true}, {"http://127.0.0.1:9", false}};
    for (const auto& r : rows) {
        ShellSandbox box;
        const fdn::test::ReservedPort build_port;
        prepare_build_stage(box, build_port.port());
        HeadlessShell shell(box, {{"LW_IDENTITY_ORIGIN", identity.origin()}}, std::nullopt,
                            {"lumenweaver://auth/?ticket=" + ticket + "&origin=" + r.origin});
        ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
        if (r.adopted) {
            ASSERT_TRUE(wait_for_log(shell, "] Rovoze AuthSession adopted into OS secure storage")) << shell.err();
            ASSERT_TRUE(shell.wait_for_line("window-created sharing-setup lwui://localhost/sharing.html")) << shell.out();
            EXPECT_TRUE(fs::exists(box.data_dir() / "session.dpapi"));
        } else {
            const std::string refused = "auth callback origin does not match the configured Identity authority";
            ASSERT_TRUE(wait_for_log(shell, "] Rovoze AuthSession adoption failed: " + refused)) << shell.err();
            ASSERT_TRUE(shell.wait_for_line("dialog Rovoze sign-in failed: " + refused)) << shell.out();
            EXPECT_FALSE(fs::exists(box.data_dir() / "session.dpapi"));
        }
    }
}

// An adoption through the broker asks for a background Sharing open, which shows nothing.
TEST(ShellActivation, AnAdoptionThroughTheBrokerOpensNoWindow) {
    FakeIdentity identity;
    ShellSandbox box;
    const fdn::test::ReservedPort build_port;
    prepare_build_stage(box, build_port.port());
    HeadlessShell shell(box, {{"LW_IDENTITY_ORIGIN", identity.origin()}});
    ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
    const RunResult r = box.run({"lumenweaver://auth/?ticket=" + std::string(64, 'b') + "&origin=" + identity.origin()},
                                {{"LW_IDENTITY_ORIGIN", identity.origin()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(wait_for_log(shell, "background Rovoze Sharing activation suppressed; no window is created, shown, focused or navigated"))
        << shell.err();
    EXPECT_TRUE(fs::exists(box.data_dir() / "session.dpapi"));
    shell.settle();
    const std::string out = shell.out();
    EXPECT_EQ(out.find("sharing"), std::string::npos) << out;
}

}  // namespace
}  // namespace lwcore::test
