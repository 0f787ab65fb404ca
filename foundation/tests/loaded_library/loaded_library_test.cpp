// A library opened on first use that could not be opened for want of descriptors is opened by a later
// call once there are descriptors again: the refusal is a 503 with its cause, never kept.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/http_client.hpp"
#include "foundation/icu.hpp"
#include "foundation/loaded_library.hpp"
#include "foundation/url.hpp"
#include "support/loopback.hpp"

namespace {

struct Table {
    int answer = 0;
};

TEST(LoadedTable, LoadRefusedForWantOfDescriptorsIsTriedAgainAndKeptOnceLoaded) {
    fdn::LoadedTable<Table> table;
    int calls = 0;
    // Refused as LoadedLibrary::open refuses: its text, errno the cause (0 for a library that is not there).
    auto load = [&]() -> std::expected<Table, std::string> {
        ++calls;
        if (calls == 1) {
            errno = EMFILE;
            return std::unexpected(std::string("libx.so.1: cannot open shared object file: Too many open files"));
        }
        if (calls == 2) {
            errno = 0;
            return std::unexpected(std::string("libx has no x_open"));
        }
        return Table{42};
    };
    auto short_of_descriptors = table.get("cannot load libx: ", load);
    ASSERT_FALSE(short_of_descriptors);
    EXPECT_EQ(short_of_descriptors.error().text, "cannot load libx: libx.so.1: cannot open shared object file: Too many open files");
    EXPECT_EQ(short_of_descriptors.error().status, 503);
    EXPECT_EQ(errno, EMFILE);

    auto missing = table.get("cannot load libx: ", load);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "cannot load libx: libx has no x_open");
    EXPECT_EQ(missing.error().status, 0);

    for (int i = 0; i < 2; ++i) {
        auto loaded = table.get("cannot load libx: ", load);
        ASSERT_TRUE(loaded) << loaded.error().text;
        EXPECT_EQ((*loaded)->answer, 42);
    }
    EXPECT_EQ(calls, 3);
}

bool maps(const std::string& library) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(library) != std::string::npos) return true;
    return false;
}

// The lowest descriptor number free now: a limit of that many leaves none to open.
rlim_t lowest_free_descriptor() {
    const int probe = ::dup(0);
    ::close(probe);
    return static_cast<rlim_t>(probe);
}

// What the process has mapped now: an address-space limit of that much leaves it none to map.
rlim_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
    return 0;
}

// Runs `check` in a child process whose soft limit of `resource` is `squeezed()` (taken in the child)
// until `check` puts it back: the libraries the child opens first are those this process has not
// opened. Gives the child's failures as text, empty when there were none.
template <class Squeezed, class Check>
std::string in_squeezed_child(int resource, Squeezed squeezed, Check check) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        rlimit before{};
        ::getrlimit(resource, &before);
        rlimit lowered = before;
        lowered.rlim_cur = squeezed();
        ::setrlimit(resource, &lowered);
        const std::string failures = check([&] { ::setrlimit(resource, &before); });
        (void)!::write(pipe_fds[1], failures.data(), failures.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string failures;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) failures.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failures += "the child ended with status " + std::to_string(status);
    return failures;
}

// ICU (an international host name) and libcurl (a request), each first needed with no descriptor to
// spare: a 503 naming the cause, and the same call passes once descriptors are back.
TEST(FirstUseShortage, LibrariesRefusedForWantOfDescriptorsOpenOnceTheyAreBack) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour sanitizer opens a pipe the first time it checks a type: a squeezed
    // process would be stopped for a fault it does not have.
    GTEST_SKIP() << "the sanitizers need descriptors of their own in the squeezed process";
#endif
    for (const char* library : {"libicuuc.so", "libcurl.so"})
        ASSERT_FALSE(maps(library)) << library << " is open in this process already: run this test on its own";
    const fdn::test::ReservedPort refusing;
    const std::string failures = in_squeezed_child(RLIMIT_NOFILE, lowest_free_descriptor, [&refusing](auto put_back) {
        std::string found;
        auto expect = [&](bool holds, const std::string& what) {
            if (!holds) found += what + "\n";
        };
        const std::string url = "http://b\xC3\xBC" "cher.example/";
        auto host = fdn::parse_url(url);
        expect(!host, "an international host parsed while short");
        if (!host) {
            expect(host.error().status == 503, "host refused with " + std::to_string(host.error().status));
            expect(host.error().text.find("cannot load ICU: ") != std::string::npos &&
                       host.error().text.find("Too many open files") != std::string::npos,
                   host.error().text);
        }
        fdn::HttpRequest request;
        request.url = refusing.origin() + "/";
        auto sent = fdn::http_request(request);
        expect(!sent, "a request answered while short");
        if (!sent) {
            expect(sent.error().text.starts_with("cannot load libcurl: "), sent.error().text);
            expect(sent.error().os_errno == EMFILE, "os_errno " + std::to_string(sent.error().os_errno));
        }

        put_back();
        auto again = fdn::parse_url(url);
        expect(again && again->host() == "xn--bcher-kva.example", again ? std::string(again->host()) : again.error().text);
        auto resent = fdn::http_request(request);
        // The reserved port refuses: libcurl was opened and tried.
        expect(!resent && resent.error().kind == fdn::HttpError::Kind::connect,
               resent ? "answered" : resent.error().text);
        return found;
    });
    EXPECT_EQ(failures, "");
}

// A load refused for want of descriptors is a 503 even when another thread (another client) gives a
// descriptor back right after the refusal. The process has a few descriptors to spare, which a
// neighbour takes all of and gives back over and over while a library that is not there is loaded:
// each refusal says whether the loader was short of a descriptor or found no library, and only the
// first is a shortage. (The sanitizers' first type check, as the neighbour starts, finds the spare
// descriptors it needs.)
TEST(FirstUseShortage, RefusalForWantOfDescriptorsIsA503WhileAnotherThreadGivesOneBack) {
    const std::string failures = in_squeezed_child(
        RLIMIT_NOFILE, [] { return lowest_free_descriptor() + 8; }, [](auto put_back) {
            std::atomic<bool> stop{false};
            std::thread neighbour([&stop] {
                while (!stop.load()) {
                    std::vector<int> held;
                    for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                    for (int fd : held) ::close(fd);
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            });
            fdn::LoadedTable<Table> table;
            auto load = []() -> std::expected<Table, std::string> {
                auto lib = fdn::LoadedLibrary::open("libfdn-absent.so.1");
                if (!lib) return std::unexpected(lib.error());
                return Table{};
            };
            std::string found;
            int short_of_descriptors = 0, missing = 0, misjudged = 0;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while ((short_of_descriptors < 2000 || missing < 20) && std::chrono::steady_clock::now() < until) {
                auto refused = table.get("cannot load libfdn-absent: ", load);
                if (refused) {
                    found += "a library that is not there loaded\n";
                    break;
                }
                const int cause = errno;
                const fdn::Error& e = refused.error();
                if (e.text.ends_with(": Too many open files")) {
                    ++short_of_descriptors;
                    if (e.status != 503 || cause != EMFILE) ++misjudged;
                } else if (e.text.ends_with(": No such file or directory")) {
                    ++missing;
                    if (e.status != 0 || cause != 0) ++misjudged;
                } else {
                    found += "refused with " + e.text + "\n";
                    break;
                }
            }
            stop = true;
            neighbour.join();
            put_back();
            if (misjudged > 0) found += std::to_string(misjudged) + " refusals misjudged\n";
            if (short_of_descriptors < 2000 || missing < 20)
                found += std::to_string(short_of_descriptors) + " refusals for want of descriptors, " +
                         std::to_string(missing) + " for a missing library\n";
            return found;
        });
    EXPECT_EQ(failures, "");
}

// A library whose mapping is refused for want of memory (here address space: ICU's data library, loaded
// as a dependency of its common library, does not fit) is a 503 with the loader's text, errno ENOMEM.
TEST(FirstUseShortage, LoadRefusedForWantOfMemoryIsA503) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
    ASSERT_FALSE(maps("libicuuc.so")) << "ICU is open in this process already: run this test on its own";
    const std::string failures = in_squeezed_child(
        RLIMIT_AS, [] { return mapped_bytes() + (4u << 20); }, [](auto put_back) {
            fdn::LoadedTable<Table> table;
            auto load = []() -> std::expected<Table, std::string> {
                auto lib = fdn::open_icu_common();
                if (!lib) return std::unexpected(lib.error());
                return Table{};
            };
            auto refused = table.get("cannot load ICU: ", load);
            const int cause = errno;
            put_back();
            if (refused) return std::string("ICU loaded under the limit\n");
            std::string found;
            if (refused.error().status != 503 || cause != ENOMEM)
                found += "status " + std::to_string(refused.error().status) + ", errno " + std::to_string(cause) + ": " +
                         refused.error().text + "\n";
            if (!table.get("cannot load ICU: ", load)) found += "ICU did not load once the limit was back\n";
            return found;
        });
    EXPECT_EQ(failures, "");
}

}  // namespace
