// A library opened on first use that could not be opened for want of descriptors is opened by a later
// call once there are descriptors again: the refusal is a 503 with its cause, never kept.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "foundation/http_client.hpp"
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

// Runs `check` in a child process whose soft open-file limit leaves it no descriptor to open until
// `check` puts it back: the libraries the child opens first are those this process has not opened.
// Gives the child's failures as text, empty when there were none.
template <class Check>
std::string in_squeezed_child(Check check) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        rlimit before{};
        ::getrlimit(RLIMIT_NOFILE, &before);
        rlimit squeezed = before;
        squeezed.rlim_cur = lowest_free_descriptor();
        ::setrlimit(RLIMIT_NOFILE, &squeezed);
        const std::string failures = check([&] { ::setrlimit(RLIMIT_NOFILE, &before); });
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
    const std::string failures = in_squeezed_child([&refusing](auto put_back) {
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

}  // namespace
