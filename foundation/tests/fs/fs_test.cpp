#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "foundation/fs.hpp"
#include "foundation/text.hpp"
#include "support/killed_writer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;

class TempDir : public ::testing::Test {
protected:
    fdn::test::TempDir tmp_{"lw-fs-test"};
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::size_t count_entries() const {
        return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()));
    }
    std::string dir_ = tmp_.path().string();
};

unsigned mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

using FsTest = TempDir;

TEST_F(FsTest, ReplaceWritesNewContentWithExactModeAndNoTempLeft) {
    const mode_t old_mask = ::umask(077);
    const std::string target = path("state.json");
    ASSERT_TRUE(fdn::replace_file(target, "old"));
    EXPECT_EQ(mode_of(target), 0644u);  // not narrowed by the umask

    fdn::ReplaceOptions secret;
    secret.mode = fdn::kSecretFileMode;
    ASSERT_TRUE(fdn::replace_file(target, std::string("new\0bytes", 9), secret));
    EXPECT_EQ(*fdn::read_file(target), std::string("new\0bytes", 9));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(count_entries(), 1u);

    ASSERT_TRUE(fdn::replace_file(target, ""));
    EXPECT_EQ(*fdn::read_file(target), "");
    ::umask(old_mask);
}

TEST_F(FsTest, ReplaceNamesTheFailingStep) {
    struct Case {
        const char* name;
        std::string target;
        bool temp_taken;  // the temporary file's name is one another writer holds
        fdn::ReplaceStep step;
        int code;
        std::string text;
    };
    ASSERT_TRUE(fdn::create_folders(path("a-folder/inner")));
    ASSERT_TRUE(fdn::replace_file(path("taken.tmp"), "someone else's"));
    const Case cases[] = {
        {"missing folder", path("nowhere/state.json"), false, fdn::ReplaceStep::create_temp, ENOENT, ""},
        {"temp exists", path("state.json"), true, fdn::ReplaceStep::create_temp, EEXIST, ""},
        {"target is a folder", path("a-folder"), false, fdn::ReplaceStep::rename, EISDIR,
         "replace " + path("a-folder") + ": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fdn::ReplaceOptions options;
        if (c.temp_taken) options.temp_path = path("taken.tmp");
        auto r = fdn::replace_file(c.target, "content", options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().step, c.step);
        EXPECT_EQ(r.error().os.code, c.code);
        EXPECT_FALSE(r.error().temp_left);
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().error(c.target).text, c.text);
        }
    }
    // The temp file of someone else is never touched, and no temp file of ours is left.
    EXPECT_EQ(*fdn::read_file(path("taken.tmp")), "someone else's");
    EXPECT_EQ(count_entries(), 2u);
}

// The test seam fails one chosen step as the system would: before the rename the target keeps its old
// content and the temporary file goes; a failed folder sync comes after the new content is in place.
TEST_F(FsTest, InjectedStepFailuresActLikeTheSystems) {
    struct Case {
        fdn::ReplaceStep step;
        const char* target_after;
        const char* text_start;
    };
    const Case cases[] = {
        {fdn::ReplaceStep::create_temp, "old", "create temporary file "},
        {fdn::ReplaceStep::write, "old", "write temporary file "},
        {fdn::ReplaceStep::sync_file, "old", "sync temporary file "},
        {fdn::ReplaceStep::close, "old", "close temporary file "},
        {fdn::ReplaceStep::rename, "old", "replace "},
        {fdn::ReplaceStep::sync_folder, "new", "sync folder of "},
    };
    const std::string target = path("state.json");
    const std::string other = path("other.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(fdn::replace_step_name(c.step)));
        ASSERT_TRUE(fdn::replace_file(target, "old"));
        fdn::inject_replace_failure_for_tests(fdn::InjectedReplaceFailure{target, c.step, ENOSPC});
        auto r = fdn::replace_file(target, "new");
        EXPECT_TRUE(fdn::replace_file(other, "untouched by the seam"));
        fdn::inject_replace_failure_for_tests(std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().step, c.step);
        EXPECT_EQ(r.error().os.code, ENOSPC);
        EXPECT_FALSE(r.error().temp_left);
        EXPECT_EQ(r.error().error(target).text.rfind(c.text_start, 0), 0u) << r.error().error(target).text;
        EXPECT_EQ(*fdn::read_file(target), c.target_after);
        EXPECT_EQ(count_entries(), 2u);  // no temporary file behind
    }
    EXPECT_TRUE(fdn::replace_file(target, "free again"));
}

TEST_F(FsTest, AnInjectedFailureCanHitOneWriteInTheMiddleOfASequence) {
    const std::string target = path("state.json");
    fdn::inject_replace_failure_for_tests(
        fdn::InjectedReplaceFailure{.target = target, .step = fdn::ReplaceStep::rename, .pass_first = 2, .times = 1});
    std::vector<bool> written;
    for (const char* content : {"1", "2", "3", "4"}) written.push_back(fdn::replace_file(target, content).has_value());
    fdn::inject_replace_failure_for_tests(std::nullopt);
    EXPECT_EQ(written, (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(*fdn::read_file(target), "4");
}

TEST_F(FsTest, WriteFailureIsReportedAndTempRemovedOrKeptAsAsked) {
    // A file-size limit makes write(2) fail with EFBIG; run it in a child so the limit stays there.
    const std::string target = path("big.bin");
    for (bool keep : {false, true}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit lim{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            fdn::ReplaceOptions opt;
            opt.remove_temp_on_failure = !keep;
            auto r = fdn::replace_file(target, std::string(10000, 'x'), opt);
            bool ok = !r && r.error().step == fdn::ReplaceStep::write && r.error().os.code == EFBIG &&
                      r.error().temp_left == keep && (::access(r.error().temp_path.c_str(), F_OK) == 0) == keep &&
                      r.error().error(target).text == "write temporary file " + r.error().temp_path + ": File too large";
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "keep=" << keep;
    }
    EXPECT_FALSE(stdfs::exists(target));
    EXPECT_EQ(count_entries(), 1u);  // the kept temp file of the second round
}

// Writers killed at random points: the target always holds one complete version, and what a killed
// writer leaves behind is only its own temporary file, which the sweep finds and removes.
TEST_F(FsTest, KilledWritersNeverLeaveAMixedOrMissingTarget) {
    const std::string target = path("state.bin");
    auto version = [](int i) {
        // Large enough that a kill often lands inside write(), distinct in every byte from other versions.
        std::string s(256 * 1024, static_cast<char>('A' + i % 26));
        s += "#" + std::to_string(i);
        return s;
    };
    ASSERT_TRUE(fdn::replace_file(target, version(0)));
    std::set<std::string> written{version(0)};

    std::mt19937 rng(12345);
    int rounds_with_new_version = 0;
    for (int i = 1; i <= 60; ++i) {
        std::string next = version(i);
        ASSERT_TRUE(fdn::test::kill_mid_write([&] { return bool(fdn::replace_file(target, next)); },
                                              std::chrono::microseconds(3000), rng));
        written.insert(next);

        auto now = fdn::read_file(target);
        ASSERT_TRUE(now) << now.error().text;
        ASSERT_TRUE(written.count(*now)) << "round " << i << ": target holds " << now->size() << " bytes of no version";
        if (*now == next) ++rounds_with_new_version;
    }
    auto leftovers = fdn::stale_temp_files(target);
    EXPECT_LE(leftovers.size(), 60u);
    EXPECT_EQ(count_entries(), 1u + leftovers.size());  // nothing but the target and the listed leftovers
    EXPECT_EQ(fdn::remove_stale_temp_files(target), leftovers.size());
    EXPECT_EQ(count_entries(), 1u);
    // How often each outcome happened depends on the machine; both are fine.
    RecordProperty("temp_files_left_by_kills", static_cast<int>(leftovers.size()));
    RecordProperty("rounds_with_new_version", rounds_with_new_version);
}

TEST_F(FsTest, StaleSweepSkipsLiveWritersAndOtherFiles) {
    const std::string target = path("t.json");
    const std::string live = path(".t.json.tmp-" + std::to_string(::getpid()) + "-1-00");
    const std::string dead = path(".t.json.tmp-999999999-1-00");  // above pid_max
    const std::string other = path(".u.json.tmp-999999999-1-00");
    for (const auto& p : {live, dead, other}) ASSERT_TRUE(fdn::replace_file(p, "x"));
    EXPECT_EQ(fdn::stale_temp_files(target), std::vector<std::string>{dead});
    EXPECT_EQ(fdn::remove_stale_temp_files(target), 1u);
    EXPECT_TRUE(stdfs::exists(live));
    EXPECT_TRUE(stdfs::exists(other));
}

TEST_F(FsTest, ReadFileAndCreateFolders) {
    EXPECT_TRUE(fdn::read_file(path("missing")).error().not_found());
    EXPECT_EQ(fdn::read_file(path("missing")).error().in("cannot read x").text,
              "cannot read x: No such file or directory");
    EXPECT_EQ(fdn::read_file(dir_).error().code, EISDIR);
    ASSERT_TRUE(fdn::replace_file(path("f"), "0123456789"));
    EXPECT_EQ(fdn::read_file(path("f"), 9).error().code, EFBIG);
    EXPECT_EQ(*fdn::read_file(path("f"), 10), "0123456789");

    ASSERT_TRUE(fdn::create_folders(path("a/b/c"), 0700));
    EXPECT_TRUE(stdfs::is_directory(path("a/b/c")));
    EXPECT_EQ(mode_of(path("a/b")), 0700u);
    EXPECT_TRUE(fdn::create_folders(path("a/b/c/")));  // already there
    EXPECT_EQ(fdn::create_folders(path("f/sub")).error().code, ENOTDIR);
    EXPECT_EQ(fdn::create_folders(path("f")).error().code, ENOTDIR);
}

TEST_F(FsTest, RegularFileReaderNeitherWaitsNorReadsPastItsBound) {
    ASSERT_TRUE(fdn::replace_file(path("ten"), "0123456789"));
    ASSERT_TRUE(fdn::replace_file(path("empty"), ""));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/dev/zero", path("zero-link").c_str()), 0);
    ASSERT_EQ(::symlink(path("fifo").c_str(), path("fifo-link").c_str()), 0);
    // A listening socket bound at a path: opening it fails on its own, without a wait.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = path("socket");
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // A FIFO with a writer attached: still refused, never read until the writer closes.
    const int writer_side = ::open(path("fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer_side, 0);
    ASSERT_EQ(::write(writer_side, "x", 1), 1);
    // A sparse file far larger than any bound: reading it whole would take gigabytes.
    {
        int fd = ::open(path("huge").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 32), 0);
        ::close(fd);
    }
    struct Case {
        std::string path;
        std::size_t max_bytes;
        int error;  // 0: read
        std::string content;
    };
    const Case cases[] = {
        {path("ten"), 10, 0, "0123456789"},
        {path("ten"), 9, EFBIG, ""},
        {path("ten"), 0, EFBIG, ""},
        {path("empty"), 0, 0, ""},
        {path("huge"), 65536, EFBIG, ""},
        {path("fifo"), 65536, EINVAL, ""},
        {path("fifo-link"), 65536, EINVAL, ""},
        {path("folder"), 65536, EISDIR, ""},
        {"/dev/zero", 65536, EINVAL, ""},
        {path("zero-link"), 65536, EINVAL, ""},
        {"/dev/null", 65536, EINVAL, ""},
        {socket_path, 65536, ENXIO, ""},
        {path("missing"), 65536, ENOENT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.max_bytes));
        auto r = fdn::read_regular_file(c.path, c.max_bytes);
        if (c.error == 0) {
            ASSERT_TRUE(r.has_value()) << r.error().text;
            EXPECT_EQ(*r, c.content);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().code, c.error);
        }
    }
    EXPECT_EQ(fdn::read_regular_file(path("fifo"), 10).error().text, "not a regular file");
    ::close(writer_side);
    ::close(listener);
    // Files of /proc report no size but are read to their end.
    auto stat = fdn::read_regular_file("/proc/self/stat", 65536);
    ASSERT_TRUE(stat.has_value());
    EXPECT_TRUE(stat->starts_with(std::to_string(::getpid()) + " (")) << *stat;
}

// The line reader gives every line whole across the pieces it reads, stops where its caller stops
// it, and fails past its bounds; what it refuses to open it refuses as the whole-file reader does.
TEST_F(FsTest, LineReaderGivesWholeLinesAcrossPiecesWithinItsBounds) {
    // Lines of growing length cross every piece boundary; the last has no "\n".
    std::vector<std::string> many;
    std::string many_text;
    for (std::size_t n = 0; many_text.size() < 300 * 1024; ++n) {
        many.push_back(std::string(n % 997, 'a' + static_cast<char>(n % 26)) + std::to_string(n));
        many_text += many.back() + "\n";
    }
    many_text.pop_back();
    const std::string longest(fdn::kLongestReadLine, 'x');
    ASSERT_TRUE(fdn::replace_file(path("many"), many_text));
    ASSERT_TRUE(fdn::replace_file(path("three"), "one\n\nthree\n"));
    ASSERT_TRUE(fdn::replace_file(path("longest"), longest + "\nafter"));
    ASSERT_TRUE(fdn::replace_file(path("too-long"), "first\n" + longest + "y\nafter\n"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::size_t max_bytes;
        std::size_t stop_after;  // lines taken before the caller stops
        int error;
        std::vector<std::string> lines;
    };
    const std::size_t all = SIZE_MAX;
    const Case cases[] = {
        {path("many"), many_text.size(), all, 0, many},
        {path("many"), many_text.size() - 1, all, EFBIG, {}},
        {path("many"), 1000, 2, 0, {many[0], many[1]}},
        {path("three"), 64, all, 0, {"one", "", "three"}},
        {path("longest"), 1 << 20, all, 0, {longest, "after"}},
        {path("too-long"), 1 << 20, all, EFBIG, {"first"}},
        {path("fifo"), 64, all, EINVAL, {}},
        {path("missing"), 64, all, ENOENT, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.max_bytes));
        std::vector<std::string> lines;
        auto r = fdn::read_regular_lines(c.path, c.max_bytes, [&](std::string_view line) {
            lines.emplace_back(line);
            return lines.size() < c.stop_after;
        });
        if (c.error == 0) {
            EXPECT_TRUE(r.has_value()) << r.error().text;
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().code, c.error);
        }
        if (c.error != EFBIG || !c.lines.empty()) {
            EXPECT_EQ(lines, c.lines);
        }
    }
    // A file of /proc, made up as it is read, reports no size and is read to its end.
    std::size_t mounts = 0;
    ASSERT_TRUE(fdn::read_regular_lines("/proc/self/mountinfo", 1 << 24, [&](std::string_view) { return ++mounts > 0; }));
    EXPECT_GT(mounts, 0u);
}

TEST_F(FsTest, PathsHoldingNulAreRefusedBeforeTheSystemSeesThem) {
    // Cut at the NUL, each of these paths would name a file or folder of this folder.
    ASSERT_TRUE(fdn::replace_file(path("plain"), "content"));
    ASSERT_TRUE(fdn::replace_file(path(".t.json.tmp-999999999-1-00"), "stale"));
    const std::string nul("\0", 1);
    auto refused = [](const fdn::OsError& e) { return e.holds_nul() && e.code == EINVAL && e.text == "path holds a NUL byte"; };
    fdn::ReplaceOptions nul_temp;
    nul_temp.temp_path = path("temp") + nul + "x";
    struct Case {
        const char* name;
        std::function<bool()> refuses;
    };
    const Case cases[] = {
        {"read_file", [&] { return refused(fdn::read_file(path("plain") + nul + "garbage").error()); }},
        {"read_regular_file", [&] { return refused(fdn::read_regular_file(path("plain") + nul + "garbage", 64).error()); }},
        {"canonical_path", [&] { return refused(fdn::canonical_path(path("plain") + nul + "garbage").error()); }},
        {"create_folders", [&] { return refused(fdn::create_folders(path("made") + nul + "/inner").error()); }},
        {"replace_file target",
         [&] {
             auto r = fdn::replace_file(path("target") + nul + "x", "bytes");
             return !r && r.error().step == fdn::ReplaceStep::create_temp && refused(r.error().os) && !r.error().temp_left;
         }},
        {"replace_file temp",
         [&] {
             auto r = fdn::replace_file(path("target"), "bytes", nul_temp);
             return !r && r.error().step == fdn::ReplaceStep::create_temp && refused(r.error().os);
         }},
        {"try_lock_exclusive", [&] { return refused(fdn::try_lock_exclusive(path("app.lock") + nul + "x").error()); }},
        {"stale_temp_files", [&] { return fdn::stale_temp_files(dir_ + nul + "/sub/t.json").empty(); }},
        {"remove_stale_temp_files", [&] { return fdn::remove_stale_temp_files(dir_ + nul + "/sub/t.json") == 0; }},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.refuses()) << c.name;
    std::set<std::string> left;
    for (const auto& e : stdfs::directory_iterator(dir_)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"plain", ".t.json.tmp-999999999-1-00"}));

    const fdn::Error e = fdn::read_file(path("plain") + nul).error().in("cannot read settings");
    EXPECT_EQ(e.text, "cannot read settings: path holds a NUL byte");
    EXPECT_EQ(e.code, fdn::kNulByteCode);
    EXPECT_EQ(*fdn::canonical_path(dir_ + "/./plain"), *fdn::canonical_path(path("plain")));
    EXPECT_TRUE(fdn::canonical_path(path("missing")).error().not_found());
}

TEST_F(FsTest, ExclusiveLockFailsAtOnceWhileHeldAndFreesWhenHolderDies) {
    const std::string lock_path = path("app.lock");
    auto first = fdn::try_lock_exclusive(lock_path);
    ASSERT_TRUE(first);
    // A second open file description, even in this process, is refused at once.
    auto second = fdn::try_lock_exclusive(lock_path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(fdn::lock_is_held(second.error()));
    first->release();
    EXPECT_TRUE(fdn::try_lock_exclusive(lock_path));

    // A holder that is killed loses the lock without any clean-up of its own.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        auto held = fdn::try_lock_exclusive(lock_path);
        char c = held ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '1');
    EXPECT_TRUE(fdn::lock_is_held(fdn::try_lock_exclusive(lock_path).error()));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(fdn::try_lock_exclusive(lock_path));
    ::close(ready[0]);
    ::close(ready[1]);
}

// A bounded wait for a lock gets it once its holder lets go, and gives up, as held, once the bound has
// passed while the holder keeps it.
TEST_F(FsTest, BoundedLockWaitTakesTheLockWhenFreedAndGivesUpAtItsBound) {
    const std::string lock_path = path("changes.lock");
    auto held = fdn::try_lock_exclusive(lock_path);
    ASSERT_TRUE(held);
    auto kept = fdn::lock_exclusive_within(lock_path, std::chrono::milliseconds(50));
    ASSERT_FALSE(kept);
    EXPECT_TRUE(fdn::lock_is_held(kept.error()));

    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        held->release();
    });
    auto waited = fdn::lock_exclusive_within(lock_path, std::chrono::seconds(60));
    holder.join();
    ASSERT_TRUE(waited) << waited.error().described();
    EXPECT_TRUE(fdn::lock_is_held(fdn::try_lock_exclusive(lock_path).error()));
}

}  // namespace
