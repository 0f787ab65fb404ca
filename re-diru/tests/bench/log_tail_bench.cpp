// The log tail against `tail -n 2000`: the last 2000 lines of a 512 MiB log of short lines, asked of
// a running re-diru over HTTP (connection, request and JSON reply included) and, in the same run,
// read by tail(1) from the same file into /dev/null (its process start included). Alternating
// rounds; the median of each side counts. A benchmark, not a test: it prints both times and their
// ratio; the goal is a ratio of at most 3.
//
//   log-tail-bench [ROUNDS]   (default 30)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

using namespace rediru::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// tail(1) started directly (no shell), its output into /dev/null; its exit code.
int run_tail(const std::string& file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string n = "-n", count = "2000", path = file;
    char tail[] = "tail";
    char* args[] = {tail, n.data(), count.data(), path.data(), nullptr};
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, "tail", &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_of(auto&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    fdn::test::TempDir tmp;
    const fs::path log = tmp / "home/Documents/LW-Product-Workspace/.run/logs/big.log";
    fs::create_directories(log.parent_path());
    {
        // 512 MiB of 16-byte lines, written in 1 MiB blocks.
        std::ofstream out(log, std::ios::binary);
        std::string block;
        std::uint64_t line = 0;
        for (int mib = 0; mib < 512; ++mib) {
            block.clear();
            while (block.size() < (1u << 20)) {
                char text[32];
                std::snprintf(text, sizeof text, "line %010llu\n", static_cast<unsigned long long>(line++ % 10'000'000'000ull));
                block += text;
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    auto svc = ServiceProcess::start(tmp);
    if (!svc.wait_for_banner()) {
        std::fprintf(stderr, "re-diru did not start: %s\n", svc.stderr_text().c_str());
        return 1;
    }
    const std::string target = "/api/logs/tail?source=ws:big.log&lines=2000";
    // Warm both, so that the file's end is in the page cache for each side alike.
    auto first = svc.get(target);
    if (first.status != 200 || first.body.find("\"lineCount\":2000") == std::string::npos) {
        std::fprintf(stderr, "unexpected reply %ld: %.200s\n", first.status, first.body.c_str());
        return 1;
    }
    if (run_tail(log.string()) != 0) return 1;

    std::vector<double> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(seconds_of([&] { (void)svc.get(target); }));
        theirs.push_back(seconds_of([&] { (void)run_tail(log.string()); }));
    }
    const double ours_s = median(ours), tail_s = median(theirs);
    std::printf("log file: %llu bytes\n", static_cast<unsigned long long>(fs::file_size(log)));
    std::printf("re-diru GET /api/logs/tail lines=2000 (HTTP included): median %.3f ms\n", ours_s * 1e3);
    std::printf("tail -n 2000 (process start included):               median %.3f ms\n", tail_s * 1e3);
    std::printf("ratio re-diru / tail: %.2f (goal: at most 3)\n", ours_s / tail_s);
    return 0;
}
