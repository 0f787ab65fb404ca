// Throughput of unpack_pack_archive (link check included) against `tar --zstd -x` on one ~200 MiB
// zstd tar of mixed files (many small, some medium, a few large), in one run. Prints both rates and
// their ratio; the goal is a ratio of at least 0.9.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "packs/pack_unpack.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, std::size_t size, std::mt19937_64& rng) {
    fs::create_directories(p.parent_path());
    std::string bytes(size, '\0');
    // Half random, half repetitive: compressible like real program trees.
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = (i / 8) % 2 ? rng() : 0x2020202020202020ull + (i % 64);
        std::memcpy(bytes.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

double seconds_of(auto&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    lwcore::test::TempDir tmp("lw-unpack-bench");
    std::mt19937_64 rng(7);
    const fs::path tree = tmp / "src" / "pack";
    std::size_t total = 0;
    for (int i = 0; i < 4000; ++i) total += 4096, write_file(tree / ("small" + std::to_string(i % 40)) / std::to_string(i), 4096, rng);
    for (int i = 0; i < 60; ++i) total += 1 << 20, write_file(tree / "medium" / std::to_string(i), 1 << 20, rng);
    for (int i = 0; i < 4; ++i) total += 32 << 20, write_file(tree / "large" / std::to_string(i), 32 << 20, rng);
    fs::create_directory_symlink("large", tree / "alias");
    const fs::path archive = tmp / "pack.tar.zst";
    const std::string make = "tar --zstd -cf '" + archive.string() + "' -C '" + (tmp / "src").string() + "' pack";
    if (std::system(make.c_str()) != 0) return 1;

    // Alternating rounds, each into a fresh folder; the best of three counts for each side.
    double tar_s = 1e9, ours_s = 1e9;
    for (int round = 0; round < 3; ++round) {
        const fs::path by_tar = tmp / ("by-tar-" + std::to_string(round));
        fs::create_directories(by_tar);
        const std::string extract = "tar --zstd -xf '" + archive.string() + "' -C '" + by_tar.string() + "'";
        tar_s = std::min(tar_s, seconds_of([&] { (void)std::system(extract.c_str()); }));
        bool ok = true;
        ours_s = std::min(ours_s, seconds_of([&] {
                              ok = lwcore::unpack_pack_archive(archive, tmp / ("ours-" + std::to_string(round)), "pack")
                                       .has_value();
                          }));
        if (!ok) return 1;
        fs::remove_all(by_tar);
        fs::remove_all(tmp / ("ours-" + std::to_string(round)));
    }
    const double mib = static_cast<double>(total) / (1 << 20);
    std::printf("unpacked %.0f MiB: tar %.1f MiB/s, unpack_pack_archive %.1f MiB/s, ratio %.2f\n", mib, mib / tar_s,
                mib / ours_s, tar_s / ours_s);
    return 0;
}
