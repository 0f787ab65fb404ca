#pragma once
// The pack benchmarks' input: one tree of mixed files (many small, some medium, a few large), the
// same bytes on every run, and its zstd tar made by tar itself.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace lwcore::bench {

namespace fs = std::filesystem;

inline void write_mixed_file(const fs::path& p, std::size_t size, std::mt19937_64& rng) {
    fs::create_directories(p.parent_path());
    std::string bytes(size, '\0');
    // Half random, half repetitive: compressible like real program trees.
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = (i / 8) % 2 ? rng() : 0x2020202020202020ull + (i % 64);
        std::memcpy(bytes.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

// Writes ~200 MiB below `tree`; returns the bytes written.
inline std::size_t write_mixed_tree(const fs::path& tree) {
    std::mt19937_64 rng(7);
    std::size_t total = 0;
    auto add = [&](const fs::path& p, std::size_t size) {
        write_mixed_file(p, size, rng);
        total += size;
    };
    for (int i = 0; i < 4000; ++i) add(tree / ("small" + std::to_string(i % 40)) / std::to_string(i), 4096);
    for (int i = 0; i < 60; ++i) add(tree / "medium" / std::to_string(i), 1 << 20);
    for (int i = 0; i < 4; ++i) add(tree / "large" / std::to_string(i), 32 << 20);
    return total;
}

// `tree`'s folder packed as a zstd tar whose one top member is the folder's name.
inline bool make_zstd_tar(const fs::path& tree, const fs::path& archive) {
    const std::string make = "tar --zstd -cf '" + archive.string() + "' -C '" + tree.parent_path().string() + "' '" +
                             tree.filename().string() + "'";
    return std::system(make.c_str()) == 0;
}

inline double seconds_of(auto&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace lwcore::bench
