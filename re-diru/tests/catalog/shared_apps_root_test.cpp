// Two re-diru with state roots of their own over one agent-apps root (a second start from another
// folder takes the host profile's, or the home folder's, as the first did): a start keeps what the
// other's installs are staging, and catalog changes through both keep every app they answered for.
// A paused waiter costs the other one turn in all, and a waiter that runs late keeps its turn, on a disk
// of fine file times as on one that keeps them to the second; on btrfs, a stopped lock of another
// subvolume's file of the flag's file number never makes the others pass a waiter that moves. A stop
// of one answers every change queued there, and makes only those it answers 200.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "foundation/process.hpp"
#include "support/bundles.hpp"
#include "support/child_processes.hpp"
#include "support/service_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace rediru::testing;
using namespace std::chrono_literals;

const std::string kApps = "home/Documents/LWAgentApps";

class SharedAppsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        apps_ = tmp_.path().string() + "/" + kApps;
        tmp_.write(kApps + "/catalog-by-category.json",
                   R"({"categories":[{"id":"3-general","title":"General","apps":[]}],"count":0})");
        fs::create_directories(apps_ + "/3-general");
        first_.emplace(ServiceProcess::start(tmp_));
        ASSERT_TRUE(first_->wait_for_banner()) << first_->stderr_text();
    }

    // Another re-diru of the same user, started with a state root of its own.
    ServiceProcess start_second(EnvChanges env = {}) const {
        env["LW_BASE_STATE_ROOT"] = tmp_.path().string() + "/other-state";
        return ServiceProcess::start(tmp_, env);
    }

    static HttpReply install(const ServiceProcess& svc, const std::string& app_id) {
        return svc.post("/api/zuzod/install?appId=" + app_id, noisy_bundle(app_id),
                        {{"Content-Type", "application/octet-stream"}});
    }
    static HttpReply curation(const ServiceProcess& svc, const std::string& action, const std::string& app_id) {
        return svc.post("/api/curation/zuzod/" + action, R"({"appIds":[")" + app_id + R"("]})", kJsonContent);
    }

    // Whether the uploads of installs of `ids` come to be staged whole in "_incoming".
    bool staged_whole(const std::vector<std::string>& ids) const {
        return fdn::test::eventually([&] {
            std::size_t staged = 0;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(apps_ + "/_incoming", ec))
                for (const auto& id : ids)
                    if (e.path().filename().string().starts_with(id + "-") && e.file_size(ec) == noisy_bundle(id).size())
                        ++staged;
            return staged == ids.size();
        });
    }

    // The app ids the catalog lists, in order.
    std::vector<std::string> listed() const {
        std::vector<std::string> ids;
        auto doc = json::parse_value(fdn::read_file(apps_ + "/catalog-by-category.json").value_or(""));
        if (!doc) return ids;
        for (const auto& category : doc->find("categories")->as_array())
            for (const auto& app : category.find("apps")->as_array()) ids.push_back(app.find("appId")->as_string());
        return ids;
    }

    fdn::test::TempDir tmp_;
    std::string apps_;
    std::optional<ServiceProcess> first_;
};

// The agent-apps root on the test folder's own disk, or on a loop-mounted one (the home's folder then
// a link to it, as a user's may be): a disk of whole-second file times, or btrfs, whose files show
// the device of their subvolume rather than the file system's.
enum class Disk { test_folder, whole_seconds, btrfs };
void PrintTo(Disk disk, std::ostream* out) {
    *out << (disk == Disk::test_folder     ? "the test folder's disk"
             : disk == Disk::whole_seconds ? "a disk of whole-second times"
                                           : "btrfs");
}

// A small disk image of the kind (an ext4 of 128-byte inodes, as mkfs makes them for small disks, which
// keeps file times to the whole second; or btrfs), loop-mounted while the object lives. It takes root,
// a loop device and the kind's mkfs; where one is missing, `why` says what failed and nothing is
// mounted.
class LoopDisk {
public:
    LoopDisk(const fs::path& dir, Disk kind) : image_(dir / "disk.img"), folder_(dir / "disk") {
        fs::create_directories(folder_);
        if (::geteuid() != 0) {
            why_ = "mounting a disk image takes root";
            return;
        }
        std::ofstream(image_).close();
        // btrfs takes at least some 110 MiB; the image is sparse.
        fs::resize_file(image_, (kind == Disk::btrfs ? 160 : 32) * 1024 * 1024);
        const bool made = kind == Disk::btrfs ? run("mkfs.btrfs", {"-q", "-f", image_.string()})
                                              : run("mkfs.ext4", {"-q", "-F", "-I", "128", image_.string()});
        if (!made || !run("mount", {"-o", "loop", image_.string(), folder_.string()})) return;
        mounted_ = true;
        if (kind == Disk::whole_seconds) {
            // Only whole seconds are kept, or the disk is not the one this stands for.
            const std::string probe = (folder_ / "probe").string();
            std::ofstream(probe).close();
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            now.tv_nsec = 123'456'789;
            const timespec times[2] = {now, now};
            struct stat st {};
            if (::utimensat(AT_FDCWD, probe.c_str(), times, 0) != 0 || ::stat(probe.c_str(), &st) != 0 ||
                st.st_mtim.tv_nsec != 0)
                why_ = "the image keeps file times finer than a second";
        }
    }
    ~LoopDisk() {
        // What the test started there has ended; a lazy unmount still frees the folder should anything
        // hold it.
        if (mounted_ && ::umount2(folder_.c_str(), 0) != 0) (void)::umount2(folder_.c_str(), MNT_DETACH);
    }
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    bool usable() const { return mounted_ && why_.empty(); }
    const std::string& why() const { return why_; }
    const fs::path& folder() const { return folder_; }
    // A new btrfs subvolume `name` in the disk's top folder; `why` says what failed.
    bool make_subvolume(const std::string& name) {
        return run("btrfs", {"subvolume", "create", (folder_ / name).string()});
    }

private:
    bool run(const std::string& program, std::vector<std::string> args) {
        fdn::ProcessSpec spec;
        spec.program = program;
        spec.args = std::move(args);
        // The system's tools, wherever the test's PATH leaves them out.
        spec.set_env.emplace_back("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
        spec.stdout_to = fdn::Output::capture();
        spec.stderr_to = fdn::Output::capture();
        auto ran = fdn::run_process(spec, {.timeout = 120s});
        if (ran && ran->exit_code == 0) return true;
        why_ = program + " failed: " + (ran ? ran->err : ran.error().message());
        return false;
    }

    fs::path image_;
    fs::path folder_;
    bool mounted_ = false;
    std::string why_;
};

class SharedAppsRootOnDisk : public SharedAppsRoot, public ::testing::WithParamInterface<Disk> {
protected:
    void SetUp() override {
        if (GetParam() != Disk::test_folder) {
            disk_.emplace(tmp_.path(), GetParam());
            if (!disk_->usable()) GTEST_SKIP() << "no such disk here: " << disk_->why();
            fs::create_directories(disk_->folder() / "LWAgentApps");
            fs::create_directories((tmp_.path() / kApps).parent_path());
            fs::create_directory_symlink(disk_->folder() / "LWAgentApps", tmp_.path() / kApps);
        }
        SharedAppsRoot::SetUp();
    }
    void TearDown() override {
        // Everything started over the disk ends before it goes.
        first_.reset();
        disk_.reset();
    }

    // The first one again, its failure points traced to the file it returns.
    std::string restart_first_tracing() {
        EXPECT_EQ(first_->stop(), 0);
        const std::string trace = tmp_.path().string() + "/turns.trace";
        first_.emplace(ServiceProcess::start(tmp_, {{"LW_CRASH_TRACE", trace}}));
        EXPECT_TRUE(first_->wait_for_banner()) << first_->stderr_text();
        return trace;
    }
    static std::size_t times_yielded(const std::string& trace) {
        return trace_passings(trace, "catalog.lock.yielded");
    }

    // With the stopped waiter's install queued and the lock free: the first one's twelve installs
    // let it go first at most once in all (each turn a passing in `turns`), and once it goes on its
    // install ends 200 too.
    void passes_the_paused_waiter(const std::string& turns, ServiceProcess& waiter, std::future<HttpReply>& waiting) {
        constexpr int kInstalls = 12;
        for (int n = 0; n < kInstalls; ++n) {
            const HttpReply reply = install(*first_, "busy-" + std::to_string(n));
            EXPECT_EQ(reply.status, 200) << reply.body;
        }
        EXPECT_LE(times_yielded(turns), 1u);

        waiter.send_signal(SIGCONT);
        const HttpReply waited = waiting.get();
        EXPECT_EQ(waited.status, 200) << waited.body;
        EXPECT_EQ(waiter.stop(), 0);
        EXPECT_EQ(listed().size(), kInstalls + 1u);
    }

    std::optional<LoopDisk> disk_;
};

// The first one's install is on its way (its upload staged in "_incoming") when the second starts, on
// the first one's port (which it cannot bind) or on its own: the install still ends 200 and listed.
TEST_F(SharedAppsRoot, ASecondStartKeepsTheFirstOnesInstallInFlight) {
    struct Case {
        const char* name;
        bool same_port;
    } cases[] = {{"on the first one's port", true}, {"on a port of its own", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string app_id = c.same_port ? "slow-one" : "slow-two";
        // More than a waiting body keeps in memory, so that its first half goes to the staged file.
        const std::string upload = noisy_bundle(app_id, 64 * 1024);
        const std::size_t half = upload.size() / 2;
        const int fd = connect_loopback(first_->port(), 60s);
        ASSERT_GE(fd, 0);
        const std::string head = "POST /api/zuzod/install?appId=" + app_id +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                                 "Content-Length: " +
                                 std::to_string(upload.size()) + "\r\nConnection: close\r\n\r\n" +
                                 upload.substr(0, half);
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        std::string staged;
        ASSERT_TRUE(fdn::test::eventually([&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(apps_ + "/_incoming", ec))
                if (e.path().filename().string().starts_with(app_id + "-")) staged = e.path().string();
            return !staged.empty();
        })) << "the upload was not staged";

        EnvChanges env;
        if (c.same_port) env["LW_BASE_PORT"] = std::to_string(first_->port());
        auto second = start_second(env);
        if (c.same_port) {
            EXPECT_EQ(second.wait_exit(), 101) << second.stderr_text();
        } else {
            ASSERT_TRUE(second.wait_for_banner()) << second.stderr_text();
        }
        EXPECT_TRUE(fs::exists(staged)) << staged;

        const std::string rest = upload.substr(half);
        ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
        const std::string reply = read_until_closed(fd);
        ::close(fd);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
        EXPECT_TRUE(fdn::read_file(apps_ + "/3-general/" + app_id + "/app.zuzod").value_or("") == upload) << app_id;
        const auto ids = listed();
        EXPECT_NE(std::find(ids.begin(), ids.end(), app_id), ids.end());
        if (!c.same_port) {
            EXPECT_EQ(second.stop(), 0);
        }
    }
}

// Installs through both at once, then each archives and restores its own apps while the other
// installs more: every request is answered 200, and every app is listed once with its bundle.
TEST_F(SharedAppsRoot, CatalogChangesThroughBothKeepEveryApp) {
    auto second = start_second();
    ASSERT_TRUE(second.wait_for_banner()) << second.stderr_text();
    const ServiceProcess* services[] = {&*first_, &second};
    auto id_of = [](int svc, int n) { return std::string(svc == 0 ? "first-" : "second-") + std::to_string(n); };

    std::vector<std::future<std::pair<std::string, HttpReply>>> replies;
    auto request = [&](std::function<HttpReply()> send, std::string what) {
        replies.push_back(std::async(std::launch::async, [send = std::move(send), what = std::move(what)] {
            return std::pair(what, send());
        }));
    };
    auto expect_all_ok = [&] {
        for (auto& r : replies) {
            auto [what, reply] = r.get();
            EXPECT_EQ(reply.status, 200) << what << ": " << reply.body;
        }
        replies.clear();
    };
    for (int svc = 0; svc < 2; ++svc)
        for (int n = 0; n < 12; ++n)
            request([&, svc, n] { return install(*services[svc], id_of(svc, n)); }, "install " + id_of(svc, n));
    expect_all_ok();

    for (int svc = 0; svc < 2; ++svc) {
        for (int n = 0; n < 6; ++n) {
            const std::string id = id_of(svc, n);
            request([&, svc, id] {
                auto archived = curation(*services[svc], "archive", id);
                if (archived.status != 200) return archived;
                return curation(*services[svc], "restore", id);
            }, "archive and restore " + id);
            // The other one installs meanwhile.
            request([&, svc, n] { return install(*services[1 - svc], id_of(1 - svc, 12 + n)); },
                    "install " + id_of(1 - svc, 12 + n));
        }
    }
    expect_all_ok();

    std::vector<std::string> ids = listed();
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected;
    for (int svc = 0; svc < 2; ++svc)
        for (int n = 0; n < 18; ++n) expected.push_back(id_of(svc, n));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    auto doc = json::parse_value(fdn::read_file(apps_ + "/catalog-by-category.json").value_or(""));
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::to_compact(*doc->find("count")), "36");
    for (const auto& id : expected)
        EXPECT_TRUE(fdn::read_file(apps_ + "/3-general/" + id + "/app.zuzod").value_or("") == noisy_bundle(id)) << id;
    EXPECT_FALSE(fs::exists(apps_ + "/_incoming/.catalog-change.json"));
    EXPECT_EQ(second.stop(), 0);
}

// Ctrl-C while an install waits for another process's change (this test holds the lock): the wait
// goes on while the stop's drain leaves time, for it and for two more installs queued behind it, and
// with the lock held past the stop's refusal moment each is answered 503 "the service is stopping and
// takes no new work" then, 8 s into the stop and not at once; no staged upload stays, nothing is
// installed, and re-diru ends with exit code 0 within the stop's bound.
TEST_F(SharedAppsRoot, CtrlCEndsAChangeWaitingForTheLockAtTheRefusalMoment) {
    fs::create_directories(apps_ + "/_incoming");
    auto held = fdn::try_lock_exclusive(apps_ + "/_incoming/.catalog.lock");
    ASSERT_TRUE(held);
    const std::vector<std::string> ids = {"waiting-1", "waiting-2", "waiting-3"};
    std::vector<std::future<HttpReply>> sent;
    for (const auto& id : ids) sent.push_back(std::async(std::launch::async, [&, id] { return install(*first_, id); }));
    ASSERT_TRUE(staged_whole(ids)) << "the uploads were not staged";
    // Past the bundles' checks and into the wait.
    std::this_thread::sleep_for(1s);

    const auto stopped = std::chrono::steady_clock::now();
    first_->send_signal(SIGINT);
    EXPECT_EQ(first_->wait_exit(90s), 0) << first_->stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 15s);
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, 7s);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const HttpReply reply = sent[i].get();
        EXPECT_EQ(reply.status, 503) << ids[i] << ": " << reply.error;
        EXPECT_EQ(reply.body, R"({"error":"the service is stopping and takes no new work","ok":false})") << ids[i];
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(apps_ + "/_incoming"))
        if (e.path().filename() != ".catalog.lock" && e.path().filename() != ".catalog.wait")
            left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_TRUE(listed().empty());
}

// Ctrl-C while twelve installs queue in one re-diru behind another process's change (this test holds
// the lock), let go right after, while a second re-diru installs from two clients of its own, each
// every 0.1 s: the queue takes its turns with the second's changes while the stop's drain leaves time,
// so every queued install is made and answered 200, as are the second's, and re-diru ends with exit 0.
TEST_F(SharedAppsRoot, CtrlCMakesTheQueueBesideAnotherBusyOne) {
    fs::create_directories(apps_ + "/_incoming");
    auto held = fdn::try_lock_exclusive(apps_ + "/_incoming/.catalog.lock");
    ASSERT_TRUE(held);
    auto second = start_second();
    ASSERT_TRUE(second.wait_for_banner()) << second.stderr_text();
    std::atomic<bool> busy{true};
    std::vector<std::future<std::vector<std::pair<std::string, HttpReply>>>> others;
    for (int client = 0; client < 2; ++client)
        others.push_back(std::async(std::launch::async, [&, client] {
            std::vector<std::pair<std::string, HttpReply>> replies;
            for (int n = 0; busy; ++n) {
                const auto next = std::chrono::steady_clock::now() + 100ms;
                const std::string id = "other-" + std::to_string(client) + "-" + std::to_string(n);
                replies.emplace_back(id, install(second, id));
                std::this_thread::sleep_until(next);
            }
            return replies;
        }));
    std::vector<std::string> ids;
    std::vector<std::future<HttpReply>> sent;
    for (int n = 0; n < 12; ++n) {
        ids.push_back("queued-" + std::to_string(n));
        sent.push_back(std::async(std::launch::async, [&, id = ids.back()] { return install(*first_, id); }));
    }
    ASSERT_TRUE(staged_whole(ids)) << "the uploads were not staged";
    // Past the bundles' checks and into the wait.
    std::this_thread::sleep_for(1s);
    first_->send_signal(SIGINT);
    held->release();
    EXPECT_EQ(first_->wait_exit(90s), 0) << first_->stderr_text();
    busy = false;

    std::set<std::string> expected;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const HttpReply reply = sent[i].get();
        EXPECT_EQ(reply.status, 200) << ids[i] << ": " << reply.body << reply.error;
        expected.insert(ids[i]);
    }
    for (auto& client : others)
        for (const auto& [id, reply] : client.get()) {
            EXPECT_EQ(reply.status, 200) << id << ": " << reply.body;
            expected.insert(id);
        }
    const auto listed_ids = listed();
    EXPECT_EQ(std::set<std::string>(listed_ids.begin(), listed_ids.end()), expected);
    EXPECT_EQ(second.stop(), 0);
}

// Ctrl-C once the first of 80 installs sent at once to one re-diru whose catalog lists 40,000 apps is
// answered (each change takes a while, so the queue outlasts the 10 s the stop gives requests in
// progress): every client is answered, 200 or 503 "the service is stopping and takes no new work",
// the apps installed are exactly those answered 200, no staged upload stays, and re-diru ends with
// exit code 0.
TEST_F(SharedAppsRoot, CtrlCAnswersEveryChangeQueuedBehindTheOneInProgress) {
    tmp_.write(kApps + "/catalog-by-category.json", general_catalog(40'000));

    constexpr int kQueued = 80;
    std::atomic<int> answered{0};
    std::vector<std::future<HttpReply>> sent;
    for (int n = 0; n < kQueued; ++n)
        sent.push_back(std::async(std::launch::async, [&, n] {
            HttpReply reply = install(*first_, "queued-" + std::to_string(n));
            ++answered;
            return reply;
        }));
    // Once the first is answered and every other one is being served (its upload staged), so that the
    // stop finds each request in progress.
    ASSERT_TRUE(fdn::test::eventually([&] {
        int staged = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(apps_ + "/_incoming", ec))
            if (e.path().filename().string().starts_with("queued-")) ++staged;
        return answered > 0 && staged + answered >= kQueued;
    }, 300s));
    first_->send_signal(SIGINT);
    EXPECT_EQ(first_->wait_exit(90s), 0) << first_->stderr_text();

    std::set<std::string> answered_ok;
    for (int n = 0; n < kQueued; ++n) {
        const HttpReply reply = sent[n].get();
        SCOPED_TRACE("queued-" + std::to_string(n));
        if (reply.status == 200) {
            answered_ok.insert("queued-" + std::to_string(n));
        } else {
            EXPECT_EQ(reply.status, 503) << reply.body;
            EXPECT_EQ(reply.body, R"({"error":"the service is stopping and takes no new work","ok":false})");
        }
    }
    std::set<std::string> installed;
    for (const auto& id : listed())
        if (id.starts_with("queued-")) installed.insert(id);
    EXPECT_FALSE(answered_ok.empty());
    EXPECT_EQ(installed, answered_ok);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(apps_ + "/_incoming"))
        if (e.path().filename() != ".catalog.lock" && e.path().filename() != ".catalog.wait")
            left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
}

// The second one waits for the lock (this test holds it) and raises the waiting flag, then is paused
// (SIGSTOP, as Ctrl-Z or a debugger would) and the lock let go: the first one's single installs let
// the paused waiter go first at most once in all (each turn is a failure point passed), not once per
// install, and the waiter's install still ends 200 once it goes on.
TEST_P(SharedAppsRootOnDisk, APausedWaiterCostsTheOthersAtMostOneTurn) {
    if (!fdn::crash_points_built()) GTEST_SKIP() << "built without LW_CRASH_POINTS";
    const std::string turns = restart_first_tracing();
    auto waiter = start_second();
    ASSERT_TRUE(waiter.wait_for_banner()) << waiter.stderr_text();

    fs::create_directories(apps_ + "/_incoming");
    auto held = fdn::try_lock_exclusive(apps_ + "/_incoming/.catalog.lock");
    ASSERT_TRUE(held);
    auto waiting = std::async(std::launch::async, [&] { return install(waiter, "waiting"); });
    ASSERT_TRUE(fdn::test::eventually([&] {
        auto flag = fdn::try_lock_exclusive(apps_ + "/_incoming/.catalog.wait");
        return !flag && fdn::lock_is_held(flag.error());
    })) << "the waiting change raised no flag";
    waiter.send_signal(SIGSTOP);
    // Let go only once no thread of the waiter can take the lock any more.
    ASSERT_TRUE(fdn::test::eventually([&] { return all_threads_stopped(waiter.pid()); }));
    held->release();
    passes_the_paused_waiter(turns, waiter, waiting);
}

// This test plays a waiter of another process that runs late, as on a loaded machine: it holds the
// waiting flag and touches it, then, once the first one's install has let it go first and the lock is
// free, touches it only every 250 ms for 2 s (its tries waiting for the processor): the install still
// lets it go first all that while, on a disk that keeps whole seconds as on the test folder's, and goes
// on 200 once the flag is let go.
TEST_P(SharedAppsRootOnDisk, AWaiterThatRunsLateKeepsItsTurn) {
    if (!fdn::crash_points_built()) GTEST_SKIP() << "built without LW_CRASH_POINTS";
    const std::string turns = restart_first_tracing();
    fs::create_directories(apps_ + "/_incoming");
    auto held = fdn::try_lock_exclusive(apps_ + "/_incoming/.catalog.lock");
    ASSERT_TRUE(held);
    auto flag = fdn::try_lock_exclusive(apps_ + "/_incoming/.catalog.wait");
    ASSERT_TRUE(flag);
    auto touch = [&] { ASSERT_EQ(::futimens(flag->fd(), nullptr), 0); };

    auto passing = std::async(std::launch::async, [&] { return install(*first_, "passing"); });
    ASSERT_TRUE(fdn::test::eventually([&] {
        touch();
        return times_yielded(turns) > 0;
    })) << "the install never let the waiter go first";
    held->release();
    for (int n = 0; n < 8; ++n) {
        std::this_thread::sleep_for(250ms);
        touch();
        ASSERT_EQ(passing.wait_for(0s), std::future_status::timeout)
            << "the install went before a waiter touching its flag every 250 ms";
    }
    EXPECT_TRUE(listed().empty());
    flag->release();
    const HttpReply reply = passing.get();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(listed(), std::vector<std::string>{"passing"});
}

// A waiter that moves, as far as the others can tell: touches the waiting flag through `fd` every
// `every` until it goes.
class FlagToucher {
public:
    enum Fd { keeps_fd, closes_fd };
    FlagToucher(int fd, std::chrono::milliseconds every, Fd owned)
        : fd_(fd), closes_(owned == closes_fd), thread_([this, every] {
              while (!done_) {
                  (void)::futimens(fd_, nullptr);
                  std::this_thread::sleep_for(every);
              }
          }) {}
    ~FlagToucher() {
        done_ = true;
        thread_.join();
        if (closes_) ::close(fd_);
    }
    FlagToucher(const FlagToucher&) = delete;
    FlagToucher& operator=(const FlagToucher&) = delete;

private:
    int fd_;
    bool closes_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Locks of another program, as many as asked for: open-file-description locks of single bytes apart,
// far into their files (so that each line of /proc/locks is long and fewer make a long list), held
// while the object lives. Spread over files of a few hundred each, as taking a lock walks the file's
// others.
class OtherLocks {
public:
    OtherLocks(const fs::path& folder, int count) {
        constexpr int kEach = 200;
        fs::create_directories(folder);
        for (int file = 0; held_ < count; ++file) {
            const int fd = ::open((folder / std::to_string(file)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) return;
            fds_.push_back(fd);
            for (int n = 0; n < kEach && held_ < count; ++n) {
                struct flock range {};
                range.l_type = F_WRLCK;
                range.l_whence = SEEK_SET;
                range.l_start = kFar + 2 * static_cast<off_t>(n);
                range.l_len = 1;
                if (::fcntl(fd, F_OFD_SETLK, &range) != 0) return;
                ++held_;
            }
        }
    }
    ~OtherLocks() {
        for (int fd : fds_) ::close(fd);
    }
    OtherLocks(const OtherLocks&) = delete;
    OtherLocks& operator=(const OtherLocks&) = delete;
    int held() const { return held_; }
    // The length of the lines of /proc/locks that list these locks, as their descriptors show them
    // ("lock:\t" and the line).
    std::size_t listed_size() const {
        std::size_t size = 0;
        for (int fd : fds_)
            (void)fdn::read_regular_lines("/proc/self/fdinfo/" + std::to_string(fd), SIZE_MAX, [&](std::string_view line) {
                if (line.starts_with("lock:\t")) size += line.size() - 6 + 1;
                return true;
            });
        return size;
    }

private:
    static constexpr off_t kFar = off_t{1} << 60;
    std::vector<int> fds_;
    int held_ = 0;
};

// As APausedWaiterCostsTheOthersAtMostOneTurn, beside 12,500 other locks on the machine (listed in
// /proc/locks in more than a MiB) and with the flag's time kept fresh from outside while the first one
// installs, so that only its holder's stopped process can tell the first one to pass it by: the first
// one's installs still let the paused waiter go first at most once in all and end 200.
TEST_P(SharedAppsRootOnDisk, APausedWaiterIsSeenStoppedBesideManyOtherLocks) {
    if (!fdn::crash_points_built()) GTEST_SKIP() << "built without LW_CRASH_POINTS";
    // Every reading of /proc/locks holds up the machine's lock calls for as long as the list takes to
    // walk: copies of this test run at once would each lengthen the others' lists and stall their
    // locks, so they take turns through a lock of the machine's temporary folder.
    const int turn = ::open((fs::temp_directory_path() / "lw-many-other-locks.turn").c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(turn, 0);
    struct Leave {
        int fd;
        ~Leave() { ::close(fd); }
    } leave{turn};
    ASSERT_EQ(::flock(turn, LOCK_EX), 0);
    const std::string turns = restart_first_tracing();
    OtherLocks others(tmp_.path() / "other-locks", 12'500);
    ASSERT_EQ(others.held(), 12'500);
    ASSERT_GT(others.listed_size(), 1024u * 1024u);
    auto waiter = start_second();
    ASSERT_TRUE(waiter.wait_for_banner()) << waiter.stderr_text();

    fs::create_directories(apps_ + "/_incoming");
    auto held = fdn::try_lock_exclusive(apps_ + "/_incoming/.catalog.lock");
    ASSERT_TRUE(held);
    auto waiting = std::async(std::launch::async, [&] { return install(waiter, "waiting"); });
    const std::string flag = apps_ + "/_incoming/.catalog.wait";
    ASSERT_TRUE(fdn::test::eventually([&] {
        auto taken = fdn::try_lock_exclusive(flag);
        return !taken && fdn::lock_is_held(taken.error());
    })) << "the waiting change raised no flag";
    waiter.send_signal(SIGSTOP);
    ASSERT_TRUE(fdn::test::eventually([&] { return all_threads_stopped(waiter.pid()); }));

    const int flag_fd = ::open(flag.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(flag_fd, 0);
    const FlagToucher toucher(flag_fd, 2ms, FlagToucher::closes_fd);
    held->release();
    passes_the_paused_waiter(turns, waiter, waiting);
}

// On btrfs each subvolume numbers its files from 256, while /proc/locks names every subvolume by the
// file system's one device: a lock there on a file of another subvolume that has the waiting flag's
// file number reads, in /proc/locks, as a lock of the flag.
class SharedAppsRootOnSubvolumes : public SharedAppsRootOnDisk {};

// A process holding a flock(2) lock of `file`, then stopped (SIGSTOP), until the object goes. It takes
// the lock on the lowest processor it may run on: /proc/locks lists the locks of each processor in
// turn, the lowest first, each processor's newest first, so its lock is listed before any taken
// earlier by this process.
class StoppedLockHolder {
public:
    explicit StoppedLockHolder(const fs::path& file) {
        const std::string path = file.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only what it opens itself: none of this process's descriptors (the flag's among them).
            (void)::syscall(SYS_close_range, 3u, ~0u, 0u);
            (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
            cpu_set_t allowed;
            CPU_ZERO(&allowed);
            if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) ::_exit(1);
            int lowest = 0;
            while (lowest < CPU_SETSIZE && !CPU_ISSET(lowest, &allowed)) ++lowest;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(lowest, &one);
            if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(1);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
            ::raise(SIGSTOP);
            for (;;) ::pause();
        }
        int status = 0;
        stopped_ = pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }
    ~StoppedLockHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        (void)::waitpid(pid_, nullptr, 0);
    }
    StoppedLockHolder(const StoppedLockHolder&) = delete;
    StoppedLockHolder& operator=(const StoppedLockHolder&) = delete;

    bool stopped() const { return stopped_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool stopped_ = false;
};

// The process whose flock(2) lock /proc/locks lists first among those of file number `ino` (held, not
// waited for).
std::optional<pid_t> first_listed_flock(ino_t ino) {
    std::optional<pid_t> first;
    (void)fdn::read_regular_lines("/proc/locks", SIZE_MAX, [&](std::string_view line) {
        char kind[16] = {};
        long pid = 0;
        unsigned long long inode = 0;
        const std::string text(line);
        if (std::sscanf(text.c_str(), "%*d: %15s %*s %*s %ld %*x:%*x:%llu", kind, &pid, &inode) != 3 ||
            std::string_view(kind) != "FLOCK" || inode != ino)
            return true;
        first = static_cast<pid_t>(pid);
        return false;
    });
    return first;
}

// This test plays a waiter that moves: it holds the waiting flag and touches it every millisecond, the
// lock of catalog changes free. A stopped process of another subvolume holds a lock of a file of the
// flag's file number, listed in /proc/locks before the flag's: the first one's install still lets the
// waiter go first while it moves, and goes on 200 once the flag is let go.
TEST_P(SharedAppsRootOnSubvolumes, AMovingWaiterKeepsItsTurnBesideAStoppedLockOfItsFileNumber) {
    if (!fdn::crash_points_built()) GTEST_SKIP() << "built without LW_CRASH_POINTS";
    const std::string turns = restart_first_tracing();
    fs::create_directories(apps_ + "/_incoming");
    const std::string flag_path = apps_ + "/_incoming/.catalog.wait";
    auto flag = fdn::try_lock_exclusive(flag_path);
    ASSERT_TRUE(flag);
    struct stat flag_st {};
    ASSERT_EQ(::fstat(flag->fd(), &flag_st), 0);

    // A file of the flag's number in a subvolume of its own: its files are numbered from 257 on.
    ASSERT_TRUE(disk_->make_subvolume("other")) << disk_->why();
    fs::path decoy;
    for (int n = 0;; ++n) {
        decoy = disk_->folder() / "other" / std::to_string(n);
        std::ofstream(decoy).close();
        struct stat st {};
        ASSERT_EQ(::stat(decoy.c_str(), &st), 0);
        ASSERT_LE(st.st_ino, flag_st.st_ino) << "no file of the flag's number in the other subvolume";
        if (st.st_ino == flag_st.st_ino) break;
    }
    const StoppedLockHolder stopped(decoy);
    ASSERT_TRUE(stopped.stopped());
    ASSERT_EQ(first_listed_flock(flag_st.st_ino), stopped.pid()) << "the stopped lock is not listed first";

    std::future<HttpReply> passing;
    {
        const FlagToucher toucher(flag->fd(), 1ms, FlagToucher::keeps_fd);
        passing = std::async(std::launch::async, [&] { return install(*first_, "passing"); });
        ASSERT_TRUE(fdn::test::eventually(
            [&] { return times_yielded(turns) > 0 || passing.wait_for(0s) == std::future_status::ready; }));
        ASSERT_EQ(times_yielded(turns), 1u) << "the install went before a waiter that moves";
        for (int n = 0; n < 4; ++n)
            ASSERT_EQ(passing.wait_for(250ms), std::future_status::timeout)
                << "the install went before a waiter that moves";
        EXPECT_TRUE(listed().empty());
    }
    flag->release();
    const HttpReply reply = passing.get();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(listed(), std::vector<std::string>{"passing"});
}

INSTANTIATE_TEST_SUITE_P(Disks, SharedAppsRootOnSubvolumes, ::testing::Values(Disk::btrfs),
                         [](const auto&) { return std::string("Btrfs"); });

INSTANTIATE_TEST_SUITE_P(Disks, SharedAppsRootOnDisk,
                         ::testing::Values(Disk::test_folder, Disk::whole_seconds, Disk::btrfs),
                         [](const auto& info) {
                             return std::string(info.param == Disk::test_folder     ? "TestFolder"
                                                : info.param == Disk::whole_seconds ? "WholeSeconds"
                                                                                    : "Btrfs");
                         });

}  // namespace
