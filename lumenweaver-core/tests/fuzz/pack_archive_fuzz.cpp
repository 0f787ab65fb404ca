// Fuzz target of the pack archive unpacker. The input's first byte picks its form: even, the rest is
// a tar archive that the target compresses; odd, the rest is the compressed archive itself (skipped
// when it would unpack to more than 1 MiB, so a run's disk use stays small). The archive unpacks into
// a folder inside a scratch tree; whatever it holds, nothing outside that folder changes, the folder
// holds only files, folders and links, and after a successful unpack every link resolves inside it.
// Every refusal says why.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "transfer/unpack.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMostUnpacked = 1024 * 1024;

// Whether the frames in `bytes` come to at most kMostUnpacked bytes (an undecodable input counts as
// small: the unpacker refuses it on its own).
bool unpacks_small(std::string_view bytes) {
    ZSTD_DStream* stream = ZSTD_createDStream();
    ZSTD_initDStream(stream);
    std::vector<char> out(64 * 1024);
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    std::size_t total = 0;
    bool small = true;
    while (in.pos < in.size) {
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        const std::size_t rc = ZSTD_decompressStream(stream, &o, &in);
        total += o.pos;
        if (total > kMostUnpacked) small = false;
        if (ZSTD_isError(rc) || !small || (o.pos == 0 && rc != 0 && in.pos == in.size)) break;
    }
    ZSTD_freeDStream(stream);
    return small;
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A member that claims a huge (sparse) size meets the file size limit instead of the disk.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024 * 1024, 64 * 1024 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string archive;
    if (data[0] % 2 == 0) {
        archive.resize(ZSTD_compressBound(rest.size()));
        const std::size_t n = ZSTD_compress(archive.data(), archive.size(), rest.data(), rest.size(), 1);
        LW_FUZZ_CHECK(!ZSTD_isError(n));
        archive.resize(n);
    } else {
        if (!unpacks_small(rest)) return 0;
        archive = rest;
    }

    const fs::path run = lwfuzz::Scratch::get().fresh();
    const fs::path unpack_dir = run / "packs" / ".unpack-app";
    fs::create_directories(unpack_dir / "stale");
    fs::create_directories(run / "packs" / "app");
    write_file(run / "packs" / "app" / "keep.txt", "installed");
    write_file(run / "beside.txt", "beside");
    const auto before = lwfuzz::listing(run);

    const int fd = ::memfd_create("pack-archive", MFD_CLOEXEC);
    LW_FUZZ_CHECK(fd >= 0);
    LW_FUZZ_CHECK(::write(fd, archive.data(), archive.size()) == static_cast<ssize_t>(archive.size()));
    LW_FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
    auto unpacked = lwcore::unpack_stream(fd, unpack_dir, "app", "pack unpack failed");
    ::close(fd);

    const auto after = lwfuzz::listing(run);
    for (const auto& [name, what] : before)
        if (!lwfuzz::lies_within(run / name, unpack_dir)) LW_FUZZ_CHECK(after.contains(name) && after.at(name) == what);
    for (const auto& [name, what] : after) {
        if (before.contains(name)) continue;
        const fs::path path = run / name;
        LW_FUZZ_CHECK(lwfuzz::lies_within(path, unpack_dir));
        const auto kind = fs::symlink_status(path).type();
        LW_FUZZ_CHECK(kind == fs::file_type::regular || kind == fs::file_type::directory ||
                      kind == fs::file_type::symlink);
    }
    if (!unpacked) {
        const std::string& text = unpacked.error().text;
        LW_FUZZ_CHECK(text.starts_with("pack unpack failed: ") || text.starts_with("zstd init failed: ") ||
                      text.starts_with("cannot "));
        LW_FUZZ_CHECK(!text.ends_with(": "));
        return 0;
    }
    LW_FUZZ_CHECK(*unpacked == unpack_dir || *unpacked == unpack_dir / "app");
    const fs::path inside = fs::canonical(unpack_dir);
    for (const auto& [name, what] : after) {
        const fs::path path = run / name;
        if (!lwfuzz::lies_within(path, unpack_dir) || !fs::is_symlink(path)) continue;
        std::error_code ec;
        const fs::path target = fs::weakly_canonical(path, ec);
        if (ec) continue;  // a loop of links: nothing to follow
        LW_FUZZ_CHECK(target == inside || lwfuzz::lies_within(target, inside));
    }
    return 0;
}
