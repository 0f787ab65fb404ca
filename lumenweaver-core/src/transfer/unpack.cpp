/*
 * Unpacks a zstd-compressed tar into a freshly emptied folder and tells which folder holds the
 * content. Both entry points pass one shared template a callable that differs only in its source,
 * a path or an open descriptor, so folder handling, error texts and the choice of result stay the
 * same. A failed unpack leaves its partial files behind; the streaming download clears them
 * itself.
 */
#include "transfer/unpack.hpp"

#include <sys/stat.h>

#include <system_error>

#include "foundation/archive.hpp"
#include "foundation/fs.hpp"
#include "transfer/fill_text.hpp"

namespace lwcore {

namespace {

// Steps shared by both sources: a fresh unpack folder, the unpack, and which folder holds the content.
template <class Unpack>
fdn::Result<std::filesystem::path> unpack_into(const std::filesystem::path& unpack_dir, std::string_view name,
                                               std::string_view unpack_failed, Unpack&& unpack) {
    std::error_code ec;
    // Leftovers must go first: a stale `name` folder could otherwise be taken for the content
    // below.
    std::filesystem::remove_all(unpack_dir, ec);
    if (auto made = fdn::create_folders(unpack_dir.string()); !made)
        return fdn::fail(fill("cannot create unpack dir: {}", made.error().described()));
    auto unpacked = unpack(unpack_dir.string());
    if (!unpacked) {
        using Step = fdn::ZstdTarFailure::Step;
        // Only the text is moved out, so `step` can still be read by the switch.
        fdn::Error cause(std::move(unpacked.error().text));
        switch (unpacked.error().step) {
            case Step::open: return fdn::fail(fdn::Error::context("cannot reopen archive", std::move(cause)));
            case Step::zstd_init: return fdn::fail(fdn::Error::context("zstd init failed", std::move(cause)));
            case Step::unpack: return fdn::fail(fdn::Error::context(unpack_failed, std::move(cause)));
        }
    }
    const std::filesystem::path top = unpack_dir / name;
    struct stat st{};
    // With `name` "core" and `unpack_dir` /a/b this gives /a/b/core if that is a folder, else
    // /a/b. An empty name would make `top` the unpack folder itself, hence the guard.
    if (!name.empty() && ::stat(top.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return top;
    return unpack_dir;
}

}  // namespace

fdn::Result<std::filesystem::path> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& unpack_dir,
                                                  std::string_view name, std::string_view unpack_failed) {
    return unpack_into(unpack_dir, name, unpack_failed,
                       [&](const std::string& dest) { return fdn::unpack_zstd_tar(archive.string(), dest); });
}

fdn::Result<std::filesystem::path> unpack_stream(int archive_fd, const std::filesystem::path& unpack_dir, std::string_view name,
                                                 std::string_view unpack_failed) {
    // May fail before reading a byte, when the folder cannot be made; the download's thread drains
    // the pipe afterwards so that its writer does not block.
    return unpack_into(unpack_dir, name, unpack_failed,
                       [&](const std::string& dest) { return fdn::unpack_zstd_tar(archive_fd, dest); });
}

}  // namespace lwcore
