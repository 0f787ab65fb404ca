// The shell's menus, black-box: the built shell with the headless desktop, its real session broker on
// 3512 (this program runs in a network namespace of its own) against the fake identity authority,
// chosen through the control line "menu <id>" as a click would, and read back through "menus".
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/fake_broker.hpp"
#include "support/fake_identity.hpp"
#include "support/headless_shell.hpp"
#include "support/loopback.hpp"

namespace lwcore::test {
namespace {

// Takes only lines that end in a newline: "a\nb" gives just "a". The output may be read while the
// shell is still writing, and half a line must not be compared.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

// Whether 127.0.0.1:<port> can be bound (nothing holds it).
bool port_is_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = fdn::test::loopback_address(port);
    // Binding is the test itself: it fails while another socket holds the port. A socket that
    // could not be made also counts as not free.
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    // Gives the port back at once, so asking does not itself occupy it.
    if (fd >= 0) ::close(fd);
    return bound;
}

// The whole list is compared in order, so adding, moving or renaming an entry means changing it
// here as well.
TEST(ShellMenusProcess, TheMenusLineShowsTheMenuBarAndTheTray) {
    ShellSandbox box;
    HeadlessShell shell(box);
    ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
    shell.send("menus");
    ASSERT_TRUE(shell.wait_for_line("menus-end")) << shell.out();
    const auto out = lines_of(shell.out());
    const auto begin = std::find(out.begin(), out.end(), "menus-begin");
    ASSERT_NE(begin, out.end());
    // The lines strictly between the two markers. Waiting for the end marker above makes sure that
    // the list is complete.
    const std::vector<std::string> menus(begin + 1, std::find(begin, out.end(), "menus-end"));
    // An item line holds its position, its id, its shortcut or "-" for none, and its label. The
    // ids are what the "menu" control line takes to choose an entry.
    EXPECT_EQ(menus, (std::vector<std::string>{
                         "menu-bar 1 submenu Lumenweaver",
                         "menu-bar 1.1 predefined about",
                         "menu-bar 1.2 separator",
                         "menu-bar 1.3 item check-updates - 检查更新…",
                         "menu-bar 1.4 item rovoze-sign-in - 登录或注册 Rovoze…",
                         "menu-bar 1.5 item rovoze-open-website - 打开 Rovoze 网站",
                         "menu-bar 1.6 item rovoze-sign-out - 退出 Rovoze 登录",
                         "menu-bar 1.7 separator",
                         "menu-bar 1.8 predefined hide",
                         "menu-bar 1.9 item maintenance-quit Ctrl+Q 维护：退出 Rovoze 托盘…",
                         "menu-bar 2 submenu 文件",
                         "menu-bar 2.1 item wb-open-folder Ctrl+O 打开文件夹…",
                         "menu-bar 3 submenu 编辑",
                         "menu-bar 3.1 predefined undo",
                         "menu-bar 3.2 predefined redo",
                         "menu-bar 3.3 separator",
                         "menu-bar 3.4 predefined cut",
                         "menu-bar 3.5 predefined copy",
                         "menu-bar 3.6 predefined paste",
                         "menu-bar 3.7 predefined select-all",
                         "menu-bar 4 submenu 视图",
                         "menu-bar 4.1 item wb-devtools Alt+Ctrl+I 开发者工具",
                         "menu-bar 4.2 separator",
                         "menu-bar 4.3 predefined fullscreen",
                         "menu-bar 5 submenu 资源",
                         "menu-bar 5.1 item wb-resource-hub - 在线资源中心",
                         "menu-bar 5.2 separator",
                         "menu-bar 5.3 item wb-flows - 工作流",
                         "menu-bar 5.4 item wb-skills - 技能",
                         "menu-bar 5.5 item wb-tools - 工具",
                         "menu-bar 5.6 item wb-component-factory - 组件工厂",
                         "menu-bar 6 submenu 窗口",
                         "menu-bar 6.1 item open-home - Lumenweaver 首页",
                         "menu-bar 6.2 item open-sharing - Rovoze 本机资源",
                         "menu-bar 6.3 item open-logs - 打开日志",
                         "menu-bar 6.4 separator",
                         "menu-bar 6.5 predefined minimize",
                         "menu-bar 6.6 predefined close-window",
                         "tray-tooltip Lumenweaver · 本机资源",
                         "tray-menu 1 item tray-sharing - 本机资源…",
                         "tray-menu 2 item tray-quit - 维护：退出 Rovoze 托盘…",
                     }));

    // Open Folder without a workbench window opens Build on the folder, which this installation lacks.
    shell.send("pick-answer " + box.root().string());
    // The folder for the picker is queued before the click, so that the picker finds an answer
    // when it opens.
    shell.send("menu wb-open-folder");
    EXPECT_TRUE(shell.wait_for_line("pick-start " + box.home().string())) << shell.out();
    EXPECT_TRUE(shell.wait_for_line("pick-folder Open Folder")) << shell.out();
    // The message names the pack, which shows that the click got past the picker and as far as the
    // opener.
    EXPECT_TRUE(shell.wait_for_line("dialog Open Folder failed: unknown pack: build")) << shell.out();

    // A developer stage checks for no update: it says so.
    shell.send("menu check-updates");
    EXPECT_TRUE(shell.wait_for_line("dialog Lumenweaver: Auto-update is disabled in development mode.")) << shell.out();

    // The platform's own items are the desktop's: recorded there, never the shell's handlers' work.
    shell.send("menu predefined:copy");
    shell.send("menu predefined:fullscreen");
    // The recorded line ends with the window the item acted on, here home.
    ASSERT_TRUE(shell.wait_for_line("predefined fullscreen home")) << shell.out();
    EXPECT_TRUE(shell.wait_for_line("predefined copy home"));
}

TEST(ShellMenusProcess, SignInAndSignOutGoThroughTheBroker) {
    // Made before the shell, because its origin goes into both the shell's environment and the
    // callback link, and it has to outlive the shell that calls it.
    FakeIdentity identity;
    ShellSandbox box;
    // Signed in at start by an auth callback, which the running broker adopts.
    HeadlessShell shell(box, {{"LW_IDENTITY_ORIGIN", identity.origin()}}, std::nullopt,
                        {"lumenweaver://auth/?ticket=" + std::string(64, 'a') + "&origin=" + identity.origin()});
    ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
    // Adoption goes on after the shell reports that it has started, so the session file is looked
    // for only once this line is logged. The leading "] " is the end of the line's time prefix.
    ASSERT_TRUE(wait_for_log(shell, "] Rovoze AuthSession adopted into OS secure storage")) << shell.err();
    // The stored session; the sign-out below is judged by this file being gone.
    ASSERT_TRUE(fs::exists(box.data_dir() / "session.dpapi"));

    shell.send("menu rovoze-sign-in");
    // Sign-in happens on the website: the shell only opens this address, and the headless desktop
    // records it in place of a browser.
    ASSERT_TRUE(shell.wait_for_line("open-url " + identity.origin() + "/?core_auth=1")) << shell.out();
    // Makes opening an address fail with this text until "none" takes it back, so one shell can
    // show both outcomes.
    shell.send("opener-fail no handler for http");
    shell.send("menu rovoze-sign-in");
    const std::string failed = "cannot open Rovoze website: no handler for http";
    // The opener's reason must reach the user in the dialog and also the log, with the same
    // wording.
    ASSERT_TRUE(shell.wait_for_line("dialog Rovoze sign-in could not open: " + failed)) << shell.out();
    EXPECT_TRUE(wait_for_log(shell, "] open Rovoze login failed: " + failed)) << shell.err();
    shell.send("opener-fail none");

    // The authority refuses the revocation: the local session goes all the same, and the user is told.
    identity.answer("/api/auth/logout", {.status = 500, .body = R"({"error":"down"})"});
    // Sent after the authority was set to answer 500, so the remote half of the sign-out is
    // certain to fail.
    shell.send("menu rovoze-sign-out");
    ASSERT_TRUE(shell.wait_for_line("dialog Local Rovoze sign-out completed: The remote session could not be revoked. "
                                    "Its old token may remain valid until the identity service revokes or expires it."))
        << shell.out();
    // Read right after the dialog without further waiting, so the file has to be removed before
    // the user is told that the local sign-out is complete.
    EXPECT_FALSE(fs::exists(box.data_dir() / "session.dpapi"));
}

// One shell goes through both answers: first the refusal, which must leave everything running,
// then the confirmation. The lock file and the broker's port are checked after each, as signs of a
// shell that is alive or gone.
TEST(ShellMenusProcess, TheMaintenanceExitAsksOverHomeAndEndsOnlyWhenConfirmed) {
    ShellSandbox box;
    HeadlessShell shell(box);
    ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
    const fs::path lock = box.home() / ".rovoze" / "tray-agent.lock";
    // Checked at the start, since its absence at the end proves something only if it was there
    // before.
    ASSERT_TRUE(fs::exists(lock));
    const std::string question =
        "dialog-over home 退出 Rovoze 常驻托盘？: Rovoze 为 LWC 和 LW Agent 提供统一账号与本机桥接，通常应保持运行。"
        "维护退出会停止 Lumenweaver 管理的本地服务；关闭窗口即可收起，退出账号也不会关闭托盘。";

    // Home closed (it hides): the question brings it back first and stands over it; "保持运行" changes
    // nothing.
    shell.send("close home");
    ASSERT_TRUE(shell.wait_for_line("hidden home"));
    // Answers are button positions: 1 is the button that keeps the tray running and 0 the one that
    // quits. Each is queued before the click that asks.
    shell.send("dialog-answer 1");
    shell.send("menu tray-quit");
    ASSERT_TRUE(shell.wait_for_line(question)) << shell.out();
    // The question is printed before its answer has taken effect; settling gives a wrong exit the
    // time to show.
    shell.settle();
    const auto after_keep = lines_of(shell.out());
    const auto hidden = std::find(after_keep.begin(), after_keep.end(), "hidden home");
    // Searched from the "hidden home" line onward, since an earlier "shown home" from the start
    // would prove nothing. If home was not hidden, the search begins at the end and fails.
    EXPECT_NE(std::find(hidden, after_keep.end(), "shown home"), after_keep.end());
    EXPECT_EQ(std::find(after_keep.begin(), after_keep.end(), "window-destroyed home"), after_keep.end());
    // Two layers: the outer value says that the poll itself worked, and the inner one is empty
    // while the process has no exit status yet.
    auto running = shell.process().poll();
    EXPECT_TRUE(running && !running->has_value()) << "the shell ended on 保持运行";
    EXPECT_TRUE(fs::exists(lock));
    // A held port shows that the broker, too, is still running after the refusal.
    EXPECT_FALSE(port_is_free(kBrokerPort));

    // "维护退出": the normal exit steps, exit code 0.
    shell.send("dialog-answer 0");
    shell.send("menu tray-quit");
    // Waits for the process and not for a line of output, because the files and the port below are
    // settled only once it has ended.
    auto ended = shell.process().wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(ended && ended->has_value()) << shell.out() << shell.err();
    // The first star takes the wait's result, the second the exit status in it; the ASSERT above
    // made sure that both are there.
    EXPECT_EQ(**ended, 0) << shell.err();
    EXPECT_FALSE(fs::exists(lock));
    // The exit removes this file along with the lock, so nothing in the home directory still
    // points to a running tray.
    EXPECT_FALSE(fs::exists(box.home() / ".rovoze" / "tray-agent.json"));
    EXPECT_TRUE(port_is_free(kBrokerPort));
}

}  // namespace
}  // namespace lwcore::test
