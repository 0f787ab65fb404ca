// The tray agent in the built shell, black-box: the headless desktop in a sandbox (this program runs
// in a network namespace of its own, where each shell's broker takes 3512), the heartbeat file, the
// page commands tray_presence, tray_autostart_status and tray_autostart_set, and the login-start
// default across starts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "foundation/json.hpp"
#include "foundation/time.hpp"
#include "support/eventually.hpp"
#include "support/headless_shell.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Bounded against a hung shell only.
bool eventually(const std::function<bool()>& done) {
    return fdn::test::eventually(done, std::chrono::seconds(60));
}

// Yields 0 when stat fails, so a caller has to rule out 0 before it takes a changed number for a
// new file.
std::uint64_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Ctrl-C ends the shell with 130.
void interrupt(HeadlessShell& shell) {
    // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
    ASSERT_EQ(::kill(shell.process().pid(), SIGINT), 0);
    auto code = shell.process().wait_for(std::chrono::seconds(60));
    // Both layers have to hold a value before the exit code can be read with **code.
    ASSERT_TRUE(code && *code) << "the shell did not end";
    // 130 is 128 plus 2, the number of SIGINT, as shells report a program ended by that signal.
    EXPECT_EQ(**code, 130) << shell.err();
}

TEST(TrayHeartbeat, IsWrittenRefreshedAndGoneAfterCtrlC) {
    // Both modes must write the same heartbeat apart from the trayOnly value; just the second has
    // a home page to send commands to.
    for (bool tray_only : {true, false}) {
        SCOPED_TRACE(tray_only ? "tray-only" : "with the home window");
        ShellSandbox box;
        const fs::path heartbeat = box.home() / ".rovoze" / "tray-agent.json";
        // A beat every 0.6 s instead of 30 s.
        HeadlessShell shell(box, {{"LW_TRAY_TIME_SCALE", "0.02"}}, std::nullopt,
                            tray_only ? std::vector<std::string>{"--tray-only"} : std::vector<std::string>{}, "ready");
        ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
        ASSERT_TRUE(eventually([&] { return fs::exists(heartbeat); }));
        // Remembered so that a later beat can be told from this one: a file put in its place has
        // another inode, while rewriting it in place would keep the number.
        const std::uint64_t first = inode_of(heartbeat);

        const std::string text = read_file(heartbeat);
        // The heartbeat is compared byte for byte, member order included. Just the time between
        // head and tail varies, and a form like 2001-02-03T04:05:06Z takes 20 characters.
        const std::string head = R"({"schema":"rovoze.tray-agent.heartbeat.v1","pid":)" +
                                 std::to_string(shell.process().pid()) + R"(,"observedAt":")";
        const std::string tail = std::string(R"(","trayOnly":)") + (tray_only ? "true" : "false") +
                                 R"(,"app":"lumenweaver-core","authority":"core-shell","version":"1.3.114"})";
        // Asserted first, because the cuts below rely on this length and substr throws when its
        // start lies past the end.
        ASSERT_EQ(text.size(), head.size() + 20 + tail.size()) << text;
        EXPECT_EQ(text.substr(0, head.size()), head);
        EXPECT_EQ(text.substr(head.size() + 20), tail);
        // Whole seconds in UTC, and the time of this run.
        const std::string observed = text.substr(head.size(), 20);
        auto parsed = fdn::parse_rfc3339(observed);
        ASSERT_TRUE(parsed) << observed;
        // Formatting the parsed instant gives back the same text only if it was already written
        // that way, so fractions or another offset would fail here.
        EXPECT_EQ(fdn::utc_rfc3339(parsed->instant), observed);
        auto age = fdn::checked_span(parsed->instant, fdn::now());
        ASSERT_TRUE(age);
        // The absolute value accepts a difference in either direction; ten minutes leaves room for
        // a slow machine.
        EXPECT_LT(std::chrono::abs(*age), std::chrono::minutes(10));

        // Each beat replaces the whole file.
        EXPECT_TRUE(eventually([&] { return inode_of(heartbeat) != first && inode_of(heartbeat) != 0; }));

        if (!tray_only) {
            shell.send("invoke home tray_presence {}");
            auto replies = shell.wait_for_replies(1);
            ASSERT_EQ(replies.size(), 1u) << shell.out();
            ASSERT_TRUE(replies[0].starts_with("ok ")) << replies[0];
            // Drops the three characters of "ok " and keeps the members in the order of the text,
            // which the list of names below depends on.
            auto presence = fdn::json::parse_value_in_text_order(replies[0].substr(3));
            ASSERT_TRUE(presence && presence->is_ordered_object()) << replies[0];
            std::vector<std::string> members;
            for (const auto& [name, value] : presence->as_ordered_object()) members.push_back(name);
            EXPECT_EQ(members, (std::vector<std::string>{"schema", "state", "honest", "message", "processRunning",
                                                         "heartbeatFresh", "heartbeatPath", "appPath", "autostart",
                                                         "observedAt"}));
            EXPECT_EQ(fdn::json::to_compact(*presence->find("state")), "\"present\"");
            EXPECT_EQ(fdn::json::to_compact(*presence->find("processRunning")), "true");
            EXPECT_EQ(presence->find("heartbeatPath")->as_string(), heartbeat.string());
            EXPECT_EQ(presence->find("appPath")->as_string(), shell_program().string());
        }

        interrupt(shell);
        // Looked at only after interrupt has seen the process end, so no further beat can write
        // the file again.
        EXPECT_FALSE(fs::exists(heartbeat));
    }
}

// One sandbox serves two shells in turn: the first registers the login start and then turns it
// off, the second must respect that because the marker is still there.
TEST(TrayLoginStart, TheFirstStartRegistersLaterStartsLeaveItAndStartNowForwards) {
    ShellSandbox box;
    const fs::path entry = box.root() / "xdg-config" / "autostart" / "Lumenweaver-Tray.desktop";
    const fs::path marker = box.data_dir() / "tray-startup-initialized";
    const std::string status = R"({"platform":"linux","enabled":true,"loaded":true,"file":")" + entry.string() + "\"}";
    const std::string forwarded = "[lumenweaver-core] activation forwarded to running Core\n";
    {
        HeadlessShell shell(box);
        ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
        // The entry is read as soon as the marker appears, so this relies on the entry being
        // written before the marker.
        ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
        EXPECT_EQ(read_file(marker), "default-enabled-v1\n");
        EXPECT_EQ(read_file(entry), "[Desktop Entry]\nType=Application\nName=Lumenweaver Tray\nExec=\"" +
                                        shell_program().string() + "\" --tray-only\n");

        shell.send("invoke home tray_autostart_status {}");
        // A string in place of the boolean has to be refused with the exact message; the commands
        // around it still get their normal replies.
        shell.send(R"(invoke home tray_autostart_set {"enabled":"yes"})");
        shell.send(R"(invoke home tray_autostart_set {"enabled":true})");
        // Replies match the commands by position, and the count runs from the shell's start: the
        // fourth command below waits for 4, not 1.
        auto replies = shell.wait_for_replies(3);
        ASSERT_EQ(replies.size(), 3u) << shell.out();
        EXPECT_EQ(replies[0], "ok " + status);
        EXPECT_EQ(replies[1], "error invalid args `enabled` for command `tray_autostart_set`: invalid type: string "
                              "\"yes\", expected a boolean");
        EXPECT_EQ(replies[2], R"(ok {"ok":true,"enabled":true,"status":)" + status + "}");
        // The shell started at once hands its start to this one and ends; the first start started none.
        EXPECT_TRUE(eventually([&] { return occurrences(shell.err(), forwarded) >= 1; })) << shell.err();

        shell.send(R"(invoke home tray_autostart_set {"enabled":false})");
        replies = shell.wait_for_replies(4);
        ASSERT_EQ(replies.size(), 4u) << shell.out();
        // The status still names the entry's path after the file itself has been removed.
        EXPECT_EQ(replies[3], R"(ok {"ok":true,"enabled":false,"status":{"platform":"linux","enabled":false,"loaded":false,"file":")" +
                                  entry.string() + "\"}}");
        EXPECT_FALSE(fs::exists(entry));
        interrupt(shell);
        // Counted once the shell has ended, so late lines are included. Only the explicit enabling
        // may forward a start; the default registration and the disabling add none.
        EXPECT_EQ(occurrences(shell.err(), forwarded), 1u) << shell.err();
    }
    // A later start finds the marker and registers nothing again.
    fs::remove(box.root() / "out.txt");
    // The sandbox is reused, so the first shell's files are removed before the second one starts
    // and its replies are counted from 1 again.
    fs::remove(box.root() / "control");
    HeadlessShell later(box);
    ASSERT_TRUE(later.started()) << later.out() << later.err();
    later.send("invoke home tray_presence {}");
    // Waiting for an answer shows that the later shell was up and serving commands; without it the
    // missing entry could just mean that it was ended too early.
    ASSERT_EQ(later.wait_for_replies(1).size(), 1u);
    interrupt(later);
    // The entry stays away because the marker outlived the disabling, so switching the login start
    // off holds across restarts.
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(read_file(marker), "default-enabled-v1\n");
}

}  // namespace
}  // namespace lwcore::test
