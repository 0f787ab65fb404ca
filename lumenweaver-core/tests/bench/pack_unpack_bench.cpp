// Throughput of unpack_archive (link check included) against `tar --zstd -x` on one ~200 MiB
// zstd tar of mixed files (many small, some medium, a few large), in one run. Prints both rates and
// their ratio; the goal is a ratio of at least 0.9.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/mixed_tree.hpp"
#include "support/temp_dir.hpp"
#include "transfer/unpack.hpp"

namespace fs = std::filesystem;
using lwcore::bench::seconds_of;

int main() {
    fdn::test::TempDir tmp("lw-unpack-bench");
    const fs::path tree = tmp / "src" / "pack";
    const std::size_t total = lwcore::bench::write_mixed_tree(tree);
    fs::create_directory_symlink("large", tree / "alias");
    const fs::path archive = tmp / "pack.tar.zst";
    if (!lwcore::bench::make_zstd_tar(tree, archive)) return 1;

    // Alternating rounds, each into a fresh folder; the best of three counts for each side.
    double tar_s = 1e9, ours_s = 1e9;
    for (int round = 0; round < 3; ++round) {
        const fs::path by_tar = tmp / ("by-tar-" + std::to_string(round));
        fs::create_directories(by_tar);
        const std::string extract = "tar --zstd -xf '" + archive.string() + "' -C '" + by_tar.string() + "'";
        tar_s = std::min(tar_s, seconds_of([&] { (void)std::system(extract.c_str()); }));
        bool ok = true;
        ours_s = std::min(ours_s, seconds_of([&] {
                              ok = lwcore::unpack_archive(archive, tmp / ("ours-" + std::to_string(round)), "pack")
                                       .has_value();
                          }));
        if (!ok) return 1;
        fs::remove_all(by_tar);
        fs::remove_all(tmp / ("ours-" + std::to_string(round)));
    }
    const double mib = static_cast<double>(total) / (1 << 20);
    std::printf("unpacked %.0f MiB: tar %.1f MiB/s, unpack_archive %.1f MiB/s, ratio %.2f\n", mib, mib / tar_s,
                mib / ours_s, tar_s / ours_s);
    return 0;
}
