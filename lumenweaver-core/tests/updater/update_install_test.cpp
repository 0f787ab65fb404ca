// The install of a held release, in-process on the headless desktop: the resource folder replaced by
// the package's tree or left as it was, the shutdown and restart handed down by the shell, the
// delayed install of update_install, the tray-only idle watcher, and the leftovers of an earlier run.
#include "support/eventually.hpp"
#include "updater/self_install.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.hpp"
#include "support/archive_maker.hpp"
#include "support/feed_server.hpp"
#include "support/live_desktop.hpp"
#include "support/release_signer.hpp"
#include "support/temp_dir.hpp"
#include "records/install_layout.hpp"
#include "updater/updater.hpp"

namespace lwcore {
namespace {

namespace json = fdn::json;
namespace fs = std::filesystem;
using test::Member;

// A file that cannot be opened reads as an empty string, not as an error, so a missing program
// shows up as a failed text comparison.
std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Missing parent folders are made first and an existing file is cut to the new text. The mode is
// then replaced as a whole, so without a third argument the file ends as 0600 and cannot be run.
void put_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary that closes at the semicolon, so the text is on disk before the
    // mode changes.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(p, perms);
}

// Mode 0750, so that a program of the old or set-aside tree counts as one that can run.
constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

// The members of a release's tree, under `top` ("" or "<folder>/").
std::vector<Member> release_tree(const std::string& top = "", unsigned program_mode = 0755) {
    // The order is relied on: the case without a runtime manifest picks members 0 and 2 by index.
    // Only the program gets an explicit mode, and a caller passes 0644 to build a release whose
    // program cannot run.
    return {{top + "lumenweaver-core", AE_IFREG, "new program", program_mode},
            {top + "runtime-manifest.json", AE_IFREG, "new manifest"},
            {top + "ui/marker", AE_IFREG, "release 2.0.0"}};
}

// A folder the user cannot change: read-only, and immutable where the system allows (which stops
// root too). Changed back when it ends.
class LockedFolder {
public:
    // The flag goes on last and comes off first, because the mode of an immutable folder cannot be
    // changed. The destructor follows the reverse order for the same reason.
    explicit LockedFolder(fs::path folder) : folder_(std::move(folder)) {
        fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
        set_immutable(true);
    }
    ~LockedFolder() {
        set_immutable(false);
        fs::permissions(folder_, fs::perms::owner_all);
    }
    // Asks the kernel instead of trusting the two changes: root passes the mode check, so where
    // the immutable flag could not be set the folder is still writable, and the tests that need a
    // locked folder skip themselves.
    bool effective() const { return ::access(folder_.c_str(), W_OK) != 0; }

private:
    // Best effort: a folder that will not open, or a file system without these flags, is passed
    // over silently, and effective() then tells whether the lock holds.
    void set_immutable(bool on) {
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        int flags = 0;
        // The current flags are read first and only the immutable bit is changed, so other flags
        // on the folder survive both calls.
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }
    fs::path folder_;
};

// A resource folder with the running release, and packages beside it.
class SelfInstall : public ::testing::Test {
protected:
    void SetUp() override { reset_install(); }
    // Two levels down, so that its parent holds nothing but the install. Whatever an install
    // leaves next to "app" then shows in beside(), while the packages lie apart under "updates".
    fs::path resource() const { return dir / "opt" / "app"; }
    // Clears the parent and not just the resource folder, so that unpacked or set-aside trees of
    // the case before are gone as well. The "updates" folder is left as it is.
    void reset_install() const {
        fs::remove_all(dir / "opt");
        put_file(resource() / "lumenweaver-core", "old program", kExecutable);
        put_file(resource() / "runtime-manifest.json", "old manifest");
    }
    // Only the new tree has a "ui" folder, so its absence shows that no part of the package was
    // unpacked over the old one, and beside() shows that no work folder was left in the parent.
    bool untouched() const {
        return file_text(resource() / "lumenweaver-core") == "old program" && !fs::exists(resource() / "ui") &&
               beside() == std::vector<std::string>{"app"};
    }
    // What lies in the resource folder's parent.
    std::vector<std::string> beside() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / "opt")) names.push_back(e.path().filename().string());
        // Directory iteration has no set order, so the names are sorted before they are compared
        // with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    // The path is the same on every call, so a test with several cases has one package at a time,
    // and a path kept from an earlier call names the latest package.
    fs::path package(const std::vector<Member>& members) const {
        fs::create_directories(dir / "updates");
        const fs::path p = dir / "updates" / "update-2.0.0.tar.zst";
        test::write_archive(p, members);
        return p;
    }

    // GoogleTest builds a new fixture for each test, so each starts in a folder of its own. As a
    // base class member it also outlives the desktop and the hook state of HeldInstall.
    fdn::test::TempDir dir{"lwcore-install"};
};

// Each case goes through the same call, and its error text decides which half of the checks
// applies. A failed install must leave the old program, no "ui" folder and nothing beside the
// resource folder, wherever in the package the fault lies.
TEST_F(SelfInstall, ACompleteTreeReplacesTheResourceFolderAndAnyOtherLeavesItAsItWas) {
    struct Case {
        const char* name;
        std::vector<Member> members;
        const char* error;  // empty: installed
    } cases[] = {
        {"files at the top", release_tree(), ""},
        {"one top folder of the resource folder's name", release_tree("app/"), ""},
        {"no runtime manifest", {release_tree()[0], release_tree()[2]}, "the update package is incomplete: it holds no runtime-manifest.json"},
        {"a program that cannot run", release_tree("", 0644), "the update package is incomplete: it holds no lumenweaver-core program"},
        {"a member that escapes", [] { auto m = release_tree(); m.push_back({"../escaped", AE_IFREG, "x"}); return m; }(),
         "update unpack failed: "},
        {"a link that leads out", [] { auto m = release_tree(); m.push_back({"ui/out", AE_IFLNK, "/etc"}); return m; }(),
         "update unpack failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases that install leave the new tree behind, so without this reset the failing ones
        // after them would not start from the old program.
        reset_install();
        auto installed = install_release_package(package(c.members), resource(), "lumenweaver-core");
        if (*c.error == '\0') {
            ASSERT_TRUE(installed) << installed.error().text;
            EXPECT_EQ(file_text(resource() / "lumenweaver-core"), "new program");
            EXPECT_EQ(file_text(resource() / "ui" / "marker"), "release 2.0.0");
            // Nothing else may be in the parent once the call returns: the unpack folder has
            // become the resource folder and the old tree is already gone.
            EXPECT_EQ(beside(), std::vector<std::string>{"app"});
        } else {
            ASSERT_FALSE(installed);
            // Compared as a prefix, since "update unpack failed: " is followed by a reason that
            // the table leaves open.
            EXPECT_TRUE(installed.error().text.starts_with(c.error)) << installed.error().text;
            EXPECT_TRUE(untouched());
        }
    }
    // Not a package at all.
    reset_install();
    // Overwrites the last case's archive at the path package() uses, so the name looks right and
    // only the content is wrong. No wording is fixed for this error, only that the old tree stays.
    put_file(dir / "updates" / "update-2.0.0.tar.zst", "not an archive");
    auto garbage = install_release_package(dir / "updates" / "update-2.0.0.tar.zst", resource(), "lumenweaver-core");
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(untouched()) << garbage.error().text;
}

TEST_F(SelfInstall, AFolderTheUserCannotWriteFailsWithItsReason) {
    const fs::path p = package(release_tree());
    // The parent is locked, not the resource folder, because the new tree is unpacked there and
    // swapped in by renames. The package lies under "updates" and stays readable. The lock is a
    // local, so the folder is writable again before the fixture goes.
    LockedFolder locked(dir / "opt");
    if (!locked.effective()) GTEST_SKIP() << "this system lets the user write any folder";
    auto installed = install_release_package(p, resource(), "lumenweaver-core");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text, "the folder " + (dir / "opt").string() + " is not writable for this user");
    EXPECT_EQ(file_text(resource() / "lumenweaver-core"), "old program");
}

TEST_F(SelfInstall, AnEarlierRunsLeftoversAreSettledAtStart) {
    const fs::path updates = dir / "updates";
    const fs::path unpack = update_unpack_folder(resource());
    const fs::path aside = update_aside_folder(resource());
    // Both work folders are hidden siblings named after the resource folder: "app" gives
    // ".app.update" for the tree being unpacked and ".app.previous" for the one set aside.
    EXPECT_EQ(unpack, dir / "opt" / ".app.update");
    EXPECT_EQ(aside, dir / "opt" / ".app.previous");
    // Inside the resource folder: releases of an install without the exchange.
    const fs::path release1 = resource() / ".release-1", release2 = resource() / ".release-2";
    // The old name is removed first because a symlink cannot be made over an existing one. The
    // target is relative, such as ".release-1/lumenweaver-core", and so resolves from the resource
    // folder that holds the link.
    auto link_program_to = [&](const fs::path& release) {
        fs::remove(resource() / "lumenweaver-core");
        fs::create_symlink(release.filename() / "lumenweaver-core", resource() / "lumenweaver-core");
    };
    struct Case {
        const char* name;
        // Runs after the leftovers common to all cases are laid out, and before the resource
        // folder is taken away where the case asks for that.
        std::function<void()> left;  // what the stopped run left inside the resource folder
        bool resource_in_place;
        const char* program_after;
        // Sorted names; the dot sorts before letters, so a release folder comes before the
        // program.
        std::vector<std::string> inside_after;
    } cases[] = {
        {"a finished swap's old tree", [] {}, true, "old program", {"lumenweaver-core", "runtime-manifest.json"}},
        {"a swap stopped between its renames", [] {}, false, "set aside", {"lumenweaver-core"}},
        {"a release never linked",
         [&] {
             put_file(release1 / "lumenweaver-core", "new program", kExecutable);
             fs::create_symlink(".release-1/lumenweaver-core", resource() / ".lumenweaver-core.link");
         },
         true, "old program", {"lumenweaver-core", "runtime-manifest.json"}},
        {"a release linked in place of the tree",
         [&] {
             put_file(release1 / "lumenweaver-core", "new program", kExecutable);
             link_program_to(release1);
         },
         true, "new program", {".release-1", "lumenweaver-core"}},
        {"a release linked in place of another",
         [&] {
             put_file(release1 / "lumenweaver-core", "new program", kExecutable);
             put_file(release2 / "lumenweaver-core", "newer program", kExecutable);
             link_program_to(release2);
         },
         true, "newer program", {".release-2", "lumenweaver-core"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_install();
        // Every case gets a partial download, an old package, a half unpacked tree and a set-aside
        // tree. The first three must always go. The set-aside tree is dropped while the resource
        // folder exists, and is moved back into its place when it does not.
        put_file(updates / ".download-1234", "partial");
        put_file(updates / "update-1.9.0.tar.zst", "old package");
        put_file(unpack / "lumenweaver-core", "half unpacked");
        put_file(aside / "lumenweaver-core", "set aside", kExecutable);
        c.left();
        // Stands for a stop after the old tree was moved aside and before the new one came in. The
        // set-aside tree is then the only whole one, so the program must read "set aside"
        // afterwards and not "half unpacked".
        if (!c.resource_in_place) fs::remove_all(resource());
        settle_update_leftovers(updates, resource(), "lumenweaver-core");
        // is_empty throws for a path that does not exist, so this also requires that the folder
        // itself is kept.
        EXPECT_TRUE(fs::is_empty(updates));
        EXPECT_EQ(beside(), std::vector<std::string>{"app"});
        EXPECT_EQ(file_text(resource() / "lumenweaver-core"), c.program_after);
        std::vector<std::string> inside;
        for (const auto& e : fs::directory_iterator(resource())) inside.push_back(e.path().filename().string());
        std::sort(inside.begin(), inside.end());
        // Shows what was cleared inside the folder. A release without the name leading to it goes
        // with its stray link, and the old tree stays. Once the name leads to ".release-1", the
        // old tree's runtime-manifest.json goes, as that release is now the install.
        EXPECT_EQ(inside, c.inside_after);
    }
}

// Where the file system cannot exchange two folders, each release goes into a folder of its own inside
// the resource folder and the program's name is moved to it; the folder that holds the name is the
// resource folder whichever release the program runs from.
TEST_F(SelfInstall, WithoutAnExchangeTheProgramsNameMovesToEachNewRelease) {
    const fs::path program = resource() / "lumenweaver-core";
    // The second round installs while the name already leads to ".release-1", so the new release
    // must take the next free name and the link must be moved, not just created.
    for (const char* release : {".release-1", ".release-2"}) {
        SCOPED_TRACE(release);
        auto installed = install_release_package(package(release_tree()), resource(), "lumenweaver-core",
                                                 InstallOptions{.rename_exchange = false});
        ASSERT_TRUE(installed) << installed.error().text;
        // The link holds a path relative to its own folder, so it is compared with
        // ".release-1/lumenweaver-core" and not with an absolute path.
        EXPECT_EQ(fs::read_symlink(program), fs::path(release) / "lumenweaver-core");
        EXPECT_EQ(file_text(program), "new program");
        EXPECT_EQ(file_text(resource() / release / "ui" / "marker"), "release 2.0.0");
        EXPECT_EQ(beside(), std::vector<std::string>{"app"});
        // The release folder a running program reports is mapped back to the folder holding the
        // name: "app/.release-1" gives "app", and the program inside it gives
        // "app/lumenweaver-core".
        EXPECT_EQ(installed_folder(resource() / release, "lumenweaver-core"), resource());
        EXPECT_EQ(installed_program(resource() / release / "lumenweaver-core"), program);
        // The next start keeps only the release the name leads to.
        settle_update_leftovers(dir / "updates", resource(), "lumenweaver-core");
        std::vector<std::string> inside;
        for (const auto& e : fs::directory_iterator(resource())) inside.push_back(e.path().filename().string());
        std::sort(inside.begin(), inside.end());
        // In the first round this also shows the original runtime-manifest.json gone, and in the
        // second that ".release-1" went once the name had moved on.
        EXPECT_EQ(inside, (std::vector<std::string>{release, "lumenweaver-core"}));
    }
    // With the exchange, a release installs as a whole folder again.
    auto installed = install_release_package(package(release_tree()), resource(), "lumenweaver-core");
    ASSERT_TRUE(installed) << installed.error().text;
    // symlink_status does not follow links. With status, a link to a release's program would also
    // read as a regular file and the check would prove nothing.
    EXPECT_EQ(fs::symlink_status(program).type(), fs::file_type::regular);
    EXPECT_EQ(file_text(resource() / "ui" / "marker"), "release 2.0.0");
    EXPECT_EQ(installed_folder(resource(), "lumenweaver-core"), resource());
    EXPECT_EQ(installed_program(program), program);
}

// The headless desktop with one window, and an updater whose shell hooks record what they are asked.
class HeldInstall : public SelfInstall {
protected:
    // The hooks capture the fixture, so an updater made from this must not outlive it; the tests
    // keep theirs as a local.
    UpdaterConfig config(bool tray_only = false) {
        return UpdaterConfig{.current_version = "1.3.114",
                             .packaged = true,
                             .download_dir = dir / "updates",
                             .resource_dir = resource(),
                             .command_line = {"lumenweaver-core", "--tray-only"},
                             .tray_only = tray_only,
                             .shutdown_on_shell_exit =
                                 [this] {
                                     // The call is counted before the wait, and the wait gives up
                                     // mu while it blocks, so a test can see that the shutdown was
                                     // reached while it is still held there.
                                     std::unique_lock lock(mu);
                                     ++shutdowns;
                                     gate.wait(lock, [&] { return open; });
                                 },
                             .pass_supervisor_lock = [this] { ++supervisor_passes; },
                             .restart =
                                 [this](const fs::path& program) {
                                     std::lock_guard lock(mu);
                                     restarts.push_back(program);
                                 }};
    }
    // The flag is set under mu so that a hook between testing it and going to sleep cannot miss
    // the notification.
    void let_shutdown_go() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        gate.notify_all();
    }
    std::size_t restart_count() {
        std::lock_guard lock(mu);
        return restarts.size();
    }
    std::vector<std::string> statuses() {
        std::vector<std::string> lines, out;
        // The desktop is read on its own loop, and the lines are copied out so that the parsing
        // can run on the test's thread.
        live.on_loop([&](HeadlessDesktop& d) { lines = d.emitted(); });
        // Keeps only update events sent to the "home" window. The prefix is 31 characters long, so
        // substr(31) leaves the JSON payload whose status is collected, in the order of sending.
        for (const auto& line : lines)
            if (line.starts_with("event home lwcode:update-event "))
                out.push_back(json::parse_value(line.substr(31)).value().find("status")->as_string());
        return out;
    }
    // What the updater answers when asked, as against statuses(), which holds what was announced
    // to the page. The two differ during an install, which is no event.
    std::string status(UpdaterManager& updater) { return updater.status().find("status")->as_string(); }

    test::LiveDesktop live;
    // The hooks hold this for open, shutdowns and restarts; supervisor_passes is atomic and is
    // counted without it.
    std::mutex mu;
    std::condition_variable gate;
    // Open from the start, so the shutdown hook returns at once unless a test closes it first.
    bool open = true;
    int shutdowns = 0;
    std::atomic<int> supervisor_passes{0};
    std::vector<fs::path> restarts;

    void SetUp() override {
        SelfInstall::SetUp();
        // The label must stay "home", since statuses() looks only for events to that window.
        live.on_loop([](HeadlessDesktop& d) {
            ASSERT_TRUE(d.create_window(WindowOptions{.label = "home", .url = "lwui://localhost/index.html"}));
        });
    }
};

TEST_F(HeldInstall, UpdateInstallAnswersAtOnceAndOneInstallRestartsTheShell) {
    UpdaterManager updater(config());
    const fs::path p = package(release_tree());
    updater.hold(HeldUpdate{"2.0.0", p});
    // Closed before the first request, so the install is sure to stop in the shutdown hook and the
    // state in between can be looked at.
    open = false;
    // Both requests get the same answer while no install has finished, so the page cannot tell
    // from the reply that the second did nothing.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(json::to_compact(install_downloaded_update(live.app(), updater).value()), R"({"ok":true})");
    // The new tree is in place and the shutdown waits: meanwhile the page reads "installing", which no
    // event announced.
    ASSERT_TRUE(live.wait_until([&] {
        std::lock_guard lock(mu);
        return shutdowns == 1;
    }));
    EXPECT_EQ(status(updater), "installing");
    EXPECT_EQ(json::to_compact(*updater.status().find("error")), "null");
    EXPECT_TRUE(statuses().empty());
    EXPECT_EQ(file_text(resource() / "ui" / "marker"), "release 2.0.0");
    // The install has taken the held update, so a further request during the shutdown finds
    // nothing to install.
    EXPECT_FALSE(updater.holds_update());
    let_shutdown_go();
    ASSERT_TRUE(live.wait_until([&] { return restart_count() == 1; }));
    {
        // The restart gets the program's path in the resource folder, which now holds the new
        // tree.
        std::lock_guard lock(mu);
        EXPECT_EQ(restarts[0], resource() / "lumenweaver-core");
    }
    // The package file is deleted after a successful install; the failing case keeps it for the
    // retry.
    EXPECT_FALSE(fs::exists(p));
    // The second request found the first one waiting: it started no install of its own. A while for
    // a second install that must not come.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(restart_count(), 1u);
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(live.log_count("installing update and restarting"), 1u);
}

TEST_F(HeldInstall, AFailedInstallEndsInErrorAndHoldsTheUpdateForARetry) {
    UpdaterManager updater(config());
    const fs::path p = package(release_tree());
    updater.hold(HeldUpdate{"2.0.0", p});
    {
        // The block ends the lock before the retry below, which needs the folder writable. The
        // install is called directly here, without the delay of a request, so its outcome can be
        // checked as soon as it returns.
        LockedFolder locked(dir / "opt");
        if (!locked.effective()) GTEST_SKIP() << "this system lets the user write any folder";
        install_update_and_restart(live.app(), updater);
    }
    const std::string reason = "the folder " + (dir / "opt").string() + " is not writable for this user";
    EXPECT_EQ(live.log_count("update install failed: " + reason), 1u);
    EXPECT_EQ(status(updater), "error");
    EXPECT_EQ(updater.status().find("error")->as_string(), reason);
    // Exactly one event is expected: the failure is announced, while the start of the install was
    // not.
    ASSERT_TRUE(live.wait_until([&] { return statuses() == std::vector<std::string>{"error"}; }));
    EXPECT_TRUE(updater.holds_update());
    EXPECT_TRUE(untouched());
    EXPECT_EQ(restart_count(), 0u);
    // The tree is put in place before the shutdown is asked for, so a failed install leaves the
    // shell running.
    EXPECT_EQ(shutdowns, 0);
    // The same package, asked for again.
    EXPECT_EQ(json::to_compact(install_downloaded_update(live.app(), updater).value()), R"({"ok":true})");
    ASSERT_TRUE(live.wait_until([&] { return restart_count() == 1; }));
    EXPECT_EQ(file_text(resource() / "ui" / "marker"), "release 2.0.0");
    // The retry used up the held update, so the same request now answers with a refusal.
    EXPECT_EQ(json::to_compact(install_downloaded_update(live.app(), updater).value()),
              R"({"ok":false,"reason":"No update downloaded"})");
}

TEST_F(HeldInstall, ATrayOnlyShellInstallsOnceNoWindowIsShown) {
    test::ReleaseSigner signer;
    // Built only for its bytes. The file is removed because "updates" is also the download folder,
    // and the updater has to fetch the package itself.
    const fs::path built = package(release_tree());
    const std::string bytes = file_text(built);
    fs::remove(built);
    test::FeedServer packages({{"/core-2.0.0.tar.zst", {{200, bytes}}}});
    // The feed names the package's address, so the package server must be up before this document
    // is built and served by a second one. The text signed along with the bytes names the same
    // version as the feed.
    json::Value feed = json::Value::ordered_object()
                           .set("version", "2.0.0")
                           .set("url", packages.base() + "/core-2.0.0.tar.zst")
                           .set("signature", fdn::base64_encode(signer.sign(bytes, "timestamp:1\tversion:2.0.0")));
    test::FeedServer feeds({{"/latest.json", {{200, json::to_compact(feed)}}}});
    UpdaterConfig cfg = config(true);
    cfg.feed_url = feeds.base() + "/latest.json";
    cfg.public_key = signer.public_key_base64();
    UpdaterManager updater(cfg);

    live.on_loop([](HeadlessDesktop& d) { d.window_command("home", WindowCommand::Minimize); });
    ASSERT_EQ(status(updater), "idle");
    EXPECT_EQ(updater.status().find("status")->as_string(), "idle");
    // The check also downloads, so the package is held when it returns; nothing in this test asks
    // for the install.
    const json::Value doc = run_update_check(live.app(), updater, false);
    ASSERT_EQ(doc.find("status")->as_string(), "downloaded") << json::to_compact(doc);
    // A minimized window is one the user can get back: the watcher looks (past the supervisor's
    // lock) and waits.
    ASSERT_TRUE(live.wait_until([&] { return supervisor_passes >= 2; }));
    EXPECT_TRUE(updater.holds_update());
    EXPECT_EQ(restart_count(), 0u);
    // With the last window gone nothing is left to bring back, and the watcher installs by itself.
    live.on_loop([](HeadlessDesktop& d) { d.close_window("home"); });
    ASSERT_TRUE(live.wait_until([&] { return restart_count() == 1; }));
    EXPECT_EQ(file_text(resource() / "ui" / "marker"), "release 2.0.0");
    EXPECT_EQ(live.log_count("installing update and restarting"), 1u);
}

}  // namespace
}  // namespace lwcore
