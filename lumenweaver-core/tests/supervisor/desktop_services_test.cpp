// The supervisor's desktop commands in the running shell, called through its headless desktop the
// way the launcher page calls them, and the shell's exit.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <deque>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/process.hpp"
#include "platform/socket_table.hpp"
#include "support/eventually.hpp"
#include "support/headless_shell.hpp"
#include "support/loopback.hpp"
#include "supervisor/pack_feed_fixture.hpp"
#include "supervisor/pack_stage.hpp"

namespace lwcore::test {
namespace {

// Three packs stand for three states of a port: svc's is served by a healthy process that the test
// started, quiet's has no listener, and held's has a listener that never answers.
TEST(DesktopServices, StopAndStatusTellOwnFromForeign) {
    ShellSandbox box;
    const fdn::test::ReservedPort ports[3];
    const std::vector<FakePack> packs = {{"svc", "Svc", ports[0].port(), {}},
                                         {"quiet", "Quiet", ports[1].port(), {}},
                                         {"held", "Held", ports[2].port(), {}}};
    prepare_pack_stage(box, packs);

    // Someone else's healthy service on svc's port and a silent listener on held's.
    fdn::ProcessSpec foreign;
    // The foreign process runs the very script of the svc pack and answers as healthy, so nothing
    // but who started it sets it apart. Its version 2.0.1 must come back as observedVersion.
    foreign.program = "/usr/bin/node";
    foreign.args = {(box.stage() / "packs" / "svc" / "server.js").string(), "--port=" + std::to_string(packs[0].port),
                    R"(--body={"version":"2.0.1"})"};
    foreign.kill_with_parent = true;
    auto server = fdn::start_process(foreign);
    ASSERT_TRUE(server.has_value());
    const int silent = fdn::test::listen_on_loopback(packs[2].port, 8, true);
    ASSERT_GE(silent, 0);
    // The foreign service has to be listening before the shell looks at the port, or svc could be
    // taken for idle.
    ASSERT_TRUE(wait_for_listener(packs[0].port));

    HeadlessShell shell(box, {{"LW_SUPERVISOR_TIME_SCALE", "0.5"}});
    ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
    shell.send(R"(invoke home stop_pack {"id":"svc"})");
    shell.send(R"(invoke home stop_pack {"id":"quiet"})");
    shell.send(R"(invoke home stop_pack {"id":"nosuch"})");
    shell.send("invoke home service_status {}");
    auto replies = shell.wait_for_replies(4);
    ASSERT_EQ(replies.size(), 4u) << shell.out();
    // The four commands are sent without waiting for one another, so both lists are sorted and the
    // order in which the replies arrive does not matter.
    std::sort(replies.begin(), replies.end());
    // `version` is put in as raw JSON, so callers pass null or a string with its own quotes;
    // `presence` gets its quotes here.
    auto row = [](const FakePack& p, bool running, bool healthy, bool other, bool external, std::string version,
                  std::string presence) {
        auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
        return R"({"id":")" + p.id + R"(","name":")" + p.name + R"(","port":)" + std::to_string(p.port) +
               R"(,"running":)" + b(running) + R"(,"healthy":)" + b(healthy) + R"(,"portHeldByOther":)" + b(other) +
               R"(,"external":)" + b(external) + R"(,"stoppable":false,"observedVersion":)" + version +
               R"(,"presence":")" + presence + R"("})";
    };
    // A healthy stranger counts as running and external, while a mute one is only portHeldByOther
    // with foreign_conflict. The list also ends with base, which is not among this test's packs.
    const std::string status = R"(ok {"services":[)" + row(packs[0], true, true, false, true, R"("2.0.1")", "external") +
                               "," + row(packs[1], false, false, false, false, "null", "idle") + "," +
                               row(packs[2], false, false, true, false, "null", "foreign_conflict") + "," +
                               R"({"id":"base","name":"re-diru","port":3510,"running":false,"healthy":false,)"
                               R"("portHeldByOther":false,"external":false,"stoppable":false,"observedVersion":null,)"
                               R"("presence":"idle"}],"logDir":")" +
                               (box.data_dir() / "logs").string() + R"("})";
    // The two equal replies belong to quiet and nosuch: stopping a pack that is not running, or an
    // unknown id, succeeds with stopped false. Only svc is refused with an error.
    std::vector<std::string> expected = {
        "error Svc on :" + std::to_string(packs[0].port) +
            " was not started by Lumenweaver, so Lumenweaver will not stop it. Stop it where it was started.",
        R"(ok {"ok":true,"stopped":false})", R"(ok {"ok":true,"stopped":false})", status};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(replies, expected);
    EXPECT_NE(shell.err().find("stop refused for pack svc: :" + std::to_string(packs[0].port) +
                               " is served by a process Lumenweaver did not start"),
              std::string::npos)
        << shell.err();
    // Neither the refused stop nor the status query may leave traces of a service start, such as a
    // log for svc or a base folder.
    EXPECT_FALSE(fs::exists(box.data_dir() / "logs" / ("svc-" + std::to_string(packs[0].port) + ".log")));
    EXPECT_FALSE(fs::exists(box.data_dir() / "base"));
    // The outer value says that the poll worked, and the empty inner one that the process has no
    // exit code yet.
    auto alive = server->poll();
    EXPECT_TRUE(alive && !*alive) << "the foreign service was stopped";

    // The shell's end: SIGTERM is Ctrl-C's code, and the tray agent files go.
    ASSERT_TRUE(fs::exists(box.home() / ".rovoze" / "tray-agent.lock"));
    ASSERT_EQ(::kill(shell.process().pid(), SIGTERM), 0);
    auto code = shell.process().wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(code && *code);
    // 130 is 128 plus SIGINT (2); a shell simply ended by SIGTERM would give 143, so this also
    // shows that it went through its own shutdown.
    EXPECT_EQ(**code, 130);
    EXPECT_FALSE(fs::exists(box.home() / ".rovoze" / "tray-agent.lock"));
    EXPECT_FALSE(fs::exists(box.home() / ".rovoze" / "tray-agent.json"));
    ::close(silent);
    (void)server->kill_tree();
}


TEST(DesktopServices, InstallPackReportsProgressAndReplies) {
    ShellSandbox box;
    const fdn::test::ReservedPort port;
    prepare_pack_stage(box, {{"base", "Base", port.port(), {}}}, false);
    // The pack needs one slot, so the install fetches two archives and passes through both the
    // shared and the pack phase.
    FeedServer feed(feed_answers({{{"_tools", {{"a.txt", AE_IFREG, std::string(300'000, 'a')}}}},
                                  {{"base", "1.0.0", {{"server.js", AE_IFREG, std::string(fake_service_script())}}, {"_tools"}}}}));
    HeadlessShell shell(box, {{"LW_FEED_BASE", feed.base()}});
    ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
    shell.send(R"(invoke home install_pack {"id":"base"})");
    auto replies = shell.wait_for_replies(1);
    ASSERT_EQ(replies.size(), 1u) << shell.out() << shell.err();
    // The whole reply is compared, so the order of its members counts, as does the null reason of
    // a plain success.
    EXPECT_EQ(replies[0], R"(ok {"ok":true,"id":"base","version":"1.0.0","state":"installed","pending":false,"reason":null,"path":")" +
                              (box.data_dir() / "packs" / "base").string() + R"(","slotsInstalled":["_tools"]})");
    // One event per chunk written, to the one open window; received counts on across both archives.
    std::vector<fdn::json::Value> events;
    // The reply has already arrived, so this snapshot of the output holds the progress lines
    // written before it.
    std::istringstream lines(shell.out());
    for (std::string line; std::getline(lines, line);) {
        const std::string prefix = "event home lw:pack-progress ";
        if (!line.starts_with(prefix)) continue;
        const std::string payload = line.substr(prefix.size());
        // The pattern fixes the member order and allows whole numbers only. It needs the re
        // delimiter because it contains a parenthesis followed by a quote, which would end a plain
        // raw string.
        EXPECT_TRUE(std::regex_match(payload, std::regex(R"re(\{"id":"base","received":\d+,"total":\d+,"percent":\d+,"phase":"(shared|pack)"\})re")))
            << payload;
        events.push_back(*fdn::json::parse_value(payload));
        EXPECT_FALSE(line.starts_with("event ") && !line.starts_with("event home ")) << line;
    }
    ASSERT_GE(events.size(), 2u) << shell.out();
    // Carried over from event to event, so received may not fall back to zero when the pack
    // archive follows the slot.
    std::uint64_t last = 0;
    std::set<std::string> phases;
    for (const auto& e : events) {
        const auto received = e.find("received")->as_u64();
        const auto total = e.find("total")->as_u64();
        EXPECT_GE(received, last);
        EXPECT_LE(received, total);
        // Integer division rounds down: 299 of 300 bytes is 99 percent, so 100 appears only once
        // everything has been received.
        EXPECT_EQ(e.find("percent")->as_u64(), received * 100 / total);
        phases.insert(e.find("phase")->as_string());
        last = received;
    }
    EXPECT_EQ(phases, (std::set<std::string>{"pack", "shared"}));
    EXPECT_EQ(events.back().find("percent")->as_u64(), 100u);
    // The slot is fetched before the pack that needs it.
    EXPECT_EQ(events.front().find("phase")->as_string(), "shared");
}


// A packaged shell (a copy beside its own manifest, no stage) installs its missing default pack from
// the feed and starts it without a window; its exit ends that service.
TEST(DesktopServices, APackagedStartInstallsAndStartsItsResidentPacks) {
    ShellSandbox box;
    const fdn::test::ReservedPort reserved;
    const unsigned short port = reserved.port();
    // This object owns the feed server, so it is declared before the shell and outlives it.
    const PackagedBase base(box, port);
    HeadlessShell shell(box, base.env, base.exe);
    ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
    const std::string& started = base.started;
    // The wait's own result is not used; the check after it repeats the search on one copy of the
    // log and prints that copy on failure.
    fdn::test::eventually([&] { return shell.err().find(started) != std::string::npos; }, std::chrono::seconds(60));
    const std::string log = shell.err();
    EXPECT_NE(log.find(started), std::string::npos) << log;
    // The text searched for begins at the closing bracket, so whatever the log puts before it does
    // not matter. The ending in parentheses ties the install to the shell's own start rather than
    // to a command.
    EXPECT_NE(log.find("] pack base 1.0.0 installed at " + (box.data_dir() / "packs" / "base").string() + " (resident install)"),
              std::string::npos)
        << log;
    // The service's process is looked up while it still listens; after the shell's exit the port
    // could no longer lead to it.
    auto holder = platform::find_port_listener(port);
    ASSERT_TRUE(holder.has_value());

    ASSERT_EQ(::kill(shell.process().pid(), SIGTERM), 0);
    auto code = shell.process().wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, 130);
    EXPECT_TRUE(process_gone(holder->pid));
}


// Services the packaged start launched, stopped through the desktop: each tree is asked to end first,
// killed once the (scaled) wait passes when it ignores that, and its grandchild goes with it.
TEST(DesktopServices, StopPackEndsAnOwnServiceTree) {
    ShellSandbox box;
    struct Case {
        std::string id;
        std::vector<std::string> extra;
    };
    // svc ends when it is asked to, while stubborn ignores SIGTERM and so takes the path where the
    // wait runs out.
    const Case cases[] = {{"svc", {}}, {"stubborn", {"--ignore-term=1"}}};
    auto file = [&](const std::string& id, const char* what) { return box.root() / (id + "." + what); };
    // A deque does not move its elements as it grows at the end, and it keeps every port reserved
    // until the test is over.
    std::deque<fdn::test::ReservedPort> ports;
    std::vector<FakePack> packs;
    FeedContent content;
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        // Each service gets two files of its own, one where it records the signals it receives and
        // one that gives its grandchild's process id.
        std::vector<std::string> args = {"--signals=" + file(c.id, "signals").string(),
                                         "--grandchild=" + file(c.id, "grandchild").string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        packs.push_back({c.id, c.id, ports.emplace_back().port(), args});
        content.packs.push_back({c.id, "1.0.0", {{"server.js", AE_IFREG, std::string(fake_service_script())}}, {}});
        ids.push_back(c.id);
    }
    // All ids are passed as default packs, so the shell installs and starts both by itself, which
    // makes them its own to stop.
    const fs::path exe = packaged_copy(box, packs, ids);
    FeedServer feed(feed_answers(content));
    HeadlessShell shell(box, {{"LW_FEED_BASE", feed.base()}, {"LW_SUPERVISOR_TIME_SCALE", "0.5"}}, exe);
    ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
    for (const auto& p : packs) {
        // The outcome must be spawned: a service that was merely found on the port would not be
        // the shell's own, and the stop would be refused.
        const std::string started = "] resident pack " + p.id + R"(: {"ok":true,"port":)" + std::to_string(p.port) +
                                    R"(,"outcome":"spawned"})";
        fdn::test::eventually([&] { return shell.err().find(started) != std::string::npos; }, std::chrono::seconds(60));
        ASSERT_NE(shell.err().find(started), std::string::npos) << shell.err();
    }

    // wait_for_replies takes the total since the shell began, not the number of new replies, so
    // the count goes up with each command.
    std::size_t sent = 0;
    for (const auto& p : packs) {
        SCOPED_TRACE(p.id);
        // Both process ids are collected before the stop, since afterwards neither the port nor
        // the service could supply them.
        auto holder = platform::find_port_listener(p.port);
        ASSERT_TRUE(holder.has_value());
        // The file appears in the service's own time, possibly after the start was logged, so the
        // test waits for it.
        const int grandchild = std::stoi(*wait_for_file(file(p.id, "grandchild")));
        shell.send(R"(invoke home stop_pack {"id":")" + p.id + R"("})");
        auto replies = shell.wait_for_replies(++sent);
        ASSERT_EQ(replies.size(), sent) << shell.out() << shell.err();
        EXPECT_EQ(replies.back(), R"(ok {"ok":true,"stopped":true})");
        // Exactly one SIGTERM is recorded in both cases. The kill that ends stubborn leaves no
        // line, because SIGKILL cannot be caught.
        EXPECT_EQ(read_file(file(p.id, "signals")), "SIGTERM\n");
        EXPECT_TRUE(process_gone(holder->pid));
        EXPECT_TRUE(process_gone(grandchild));
        EXPECT_NE(shell.err().find("] pack " + p.id + " stopped\n"), std::string::npos) << shell.err();
    }
    // A repeated stop finds nothing of the shell's own running and succeeds with stopped false,
    // neither refused nor reported as a second stop.
    shell.send(R"(invoke home stop_pack {"id":"svc"})");
    auto replies = shell.wait_for_replies(++sent);
    ASSERT_EQ(replies.size(), sent) << shell.out();
    EXPECT_EQ(replies.back(), R"(ok {"ok":true,"stopped":false})");
}

}  // namespace
}  // namespace lwcore::test
