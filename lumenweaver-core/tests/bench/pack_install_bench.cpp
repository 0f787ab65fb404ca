// Throughput of `lumenweaver-core install-pack` (download with digest, unpacking, swap) from a
// loopback feed against the same work done by `curl -o`, `sha256sum` and `tar --zstd -xf`, on one
// ~200 MiB zstd tar of mixed files, in one run. Prints both times and the ratio of throughputs; the
// goal is a ratio of at least 0.9.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/mixed_tree.hpp"
#include "foundation/crypto.hpp"
#include "support/feed_server.hpp"
#include "support/shell_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using lwcore::bench::seconds_of;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main() {
    fdn::test::TempDir tmp("lw-install-bench");
    const fs::path tree = tmp / "src" / "base";
    (void)lwcore::bench::write_mixed_tree(tree);
    const fs::path archive = tmp / "base.tar.zst";
    if (!lwcore::bench::make_zstd_tar(tree, archive)) return 1;
    const std::string bytes = slurp(archive);
    const std::string feed_doc = R"({"schema":"lumenweaver.pack-feed.v1","channel":"stable","target":"linux-x86_64","slots":{},)"
                                 R"("packs":[{"id":"base","name":"Base","version":"1.0.0","asset":"base.tar.zst","sha256":")" +
                                 fdn::sha256_hex(bytes) + R"(","bytes":)" + std::to_string(bytes.size()) + "}]}";
    lwcore::test::FeedServer feed({{"/packs/linux-x86_64/packs.json", {{200, feed_doc}}},
                                   {"/packs/linux-x86_64/base.tar.zst", {{200, bytes}}}});
    lwcore::test::ShellSandbox box;
    const std::string url = feed.base() + "/packs/linux-x86_64/base.tar.zst";

    // Alternating rounds, each into a fresh folder; the best of three counts for each side.
    double tools_s = 1e9, ours_s = 1e9;
    for (int round = 0; round < 3; ++round) {
        const fs::path by_tools = tmp / ("by-tools-" + std::to_string(round));
        fs::create_directories(by_tools);
        const std::string file = (by_tools / "base.tar.zst").string();
        const std::string work = "curl -s -o '" + file + "' '" + url + "' && sha256sum '" + file + "' > /dev/null && tar --zstd -xf '" +
                                 file + "' -C '" + by_tools.string() + "'";
        tools_s = std::min(tools_s, seconds_of([&] { (void)std::system(work.c_str()); }));
        fs::remove_all(by_tools);

        fs::remove_all(box.data_dir() / "packs");
        bool ok = true;
        ours_s = std::min(ours_s, seconds_of([&] {
            auto r = box.run({"install-pack", "base"}, {{"LW_FEED_BASE", feed.base()}});
            ok = r.exit_code == 0;
            if (!ok) std::fprintf(stderr, "%s", r.err.c_str());
        }));
        if (!ok) return 1;
    }
    const double mib = static_cast<double>(bytes.size()) / (1 << 20);
    std::printf("archive %.1f MiB; curl+sha256sum+tar %.3f s; install-pack %.3f s; throughput ratio %.2f (goal >= 0.9)\n", mib,
                tools_s, ours_s, tools_s / ours_s);
    return 0;
}
