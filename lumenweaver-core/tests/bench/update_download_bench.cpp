// Throughput of the update download (the feed, the package, and its signature verified with the
// built-in key's stand-in) from a loopback feed (the package sent from the page cache) against the same work done by `curl` and
// `minisign -V`, on one 200 MiB package signed by minisign, in alternating rounds. Prints both
// rates, best of three each, and the ratio of throughputs; the goal is a ratio of at least 0.8.
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "platform/desktop_headless.hpp"
#include "support/feed_server.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;
namespace json = fdn::json;

namespace {

constexpr std::size_t kPackageBytes = std::size_t{200} << 20;

// Serves one file at any path from 127.0.0.1, straight from the page cache (sendfile), one request at
// a time: a server that costs next to nothing, so that the figures are the clients'.
class FileServer {
public:
    explicit FileServer(fs::path file) : file_(std::move(file)) {
        listener_ = fdn::test::listen_on_loopback(0, 16);
        port_ = fdn::test::bound_port(listener_);
        thread_ = std::thread([this] { run(); });
    }
    ~FileServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            serve(fd);
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
    }
    void serve(int fd) const {
        std::string head;
        if (!fdn::test::read_head(fd, head)) return;
        const int file = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) return;
        struct stat st {};
        ::fstat(file, &st);
        fdn::test::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                       std::to_string(st.st_size) + "\r\n\r\n");
        off_t offset = 0;
        while (offset < st.st_size && ::sendfile(fd, file, &offset, static_cast<std::size_t>(st.st_size - offset)) > 0) {
        }
        ::close(file);
    }

    fs::path file_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double seconds_of(auto&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Appended rather than joined with +: g++ 12 warns wrongly about the temporaries of the latter.
std::string quoted(const fs::path& p) {
    std::string out(1, '\'');
    out += p.string();
    out += '\'';
    return out;
}

}  // namespace

int main() {
    fdn::test::TempDir tmp("lw-update-bench");
    // A release package is compressed: bytes that do not compress stand for it.
    std::string package(kPackageBytes, '\0');
    std::mt19937_64 random(47);
    for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(package.data() + i, &word, 8);
    }
    const fs::path package_file = tmp / "core.tar.zst";
    std::ofstream(package_file, std::ios::binary).write(package.data(), static_cast<std::streamsize>(package.size()));

    // minisign's key pair, no password; the signature's trusted comment names the release's version.
    const fs::path pub = tmp / "release.pub", sec = tmp / "release.key";
    if (!run("minisign -G -W -p " + quoted(pub) + " -s " + quoted(sec) + " > /dev/null") ||
        !run("minisign -S -s " + quoted(sec) + " -m " + quoted(package_file) +
             " -t \"$(printf 'timestamp:1\\tversion:2.0.0')\" > /dev/null")) {
        std::fprintf(stderr, "minisign failed\n");
        return 1;
    }
    const std::string signature = slurp(tmp / "core.tar.zst.minisig");
    const std::string feed_path = "/v2/core/linux-x86_64/latest.json", package_path = "/releases/core.tar.zst";
    FileServer packages(package_file);
    const std::string feed_doc = json::to_compact(json::Value::ordered_object()
                                                      .set("version", "2.0.0")
                                                      .set("url", packages.base() + package_path)
                                                      .set("signature", fdn::base64_encode(signature)));
    lwcore::test::FeedServer feed({{feed_path, {{200, feed_doc}}}});
    package.clear();
    package.shrink_to_fit();

    // A desktop whose loop never runs: the check's page events wait there unsent.
    lwcore::HeadlessDesktop desktop(std::make_shared<const lwcore::DesktopContent>(), lwcore::HeadlessScript{});
    const lwcore::ShellTasks app = lwcore::shell_tasks(lwcore::roles_of(desktop), nullptr);
    double tools_s = 1e9, ours_s = 1e9;
    for (int round = 0; round < 3; ++round) {
        const fs::path by_tools = tmp / ("by-tools-" + std::to_string(round));
        fs::create_directories(by_tools);
        const fs::path got = by_tools / "core.tar.zst";
        fs::copy_file(tmp / "core.tar.zst.minisig", by_tools / "core.tar.zst.minisig");
        const std::string work = "curl -sf -o " + quoted(by_tools / "latest.json") + " '" + feed.base() + feed_path +
                                 "' && curl -sf -o " + quoted(got) + " '" + packages.base() + package_path +
                                 "' && minisign -V -q -p " + quoted(pub) + " -m " + quoted(got);
        bool tools_ok = true;
        tools_s = std::min(tools_s, seconds_of([&] { tools_ok = run(work); }));
        fs::remove_all(by_tools);
        if (!tools_ok) {
            std::fprintf(stderr, "curl or minisign failed\n");
            return 1;
        }

        lwcore::UpdaterManager updater(lwcore::UpdaterConfig{
            .feed_url = feed.base() + feed_path,
            .public_key = fdn::base64_encode(slurp(pub)),
            .current_version = "1.0.0",
            .packaged = true,
            .download_dir = tmp / ("ours-" + std::to_string(round)),
        });
        json::Value status;
        ours_s = std::min(ours_s, seconds_of([&] { status = lwcore::run_update_check(app, updater, false); }));
        if (status.find("status")->as_string() != "downloaded") {
            std::fprintf(stderr, "our download failed: %s\n", json::to_compact(status).c_str());
            return 1;
        }
        fs::remove_all(tmp / ("ours-" + std::to_string(round)));
    }
    const double mib = static_cast<double>(kPackageBytes) / (1 << 20);
    std::printf("package:              %.0f MiB (signed by minisign, prehashed)\n", mib);
    std::printf("curl + minisign -V:   %.3f s  %.1f MiB/s\n", tools_s, mib / tools_s);
    std::printf("update download:      %.3f s  %.1f MiB/s\n", ours_s, mib / ours_s);
    std::printf("ratio of throughputs: %.2f (goal: at least 0.8)\n", tools_s / ours_s);
    return 0;
}
