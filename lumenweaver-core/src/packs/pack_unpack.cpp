/*
 * Extracts a pack archive into a fresh folder, gives each failing step its own error text, and
 * picks the folder that holds the content.
 */
#include "packs/pack_unpack.hpp"

#include <sys/stat.h>

#include <system_error>

#include "foundation/archive.hpp"
#include "foundation/fs.hpp"
#include "packs/fill_text.hpp"

namespace lwcore {

fdn::Result<std::filesystem::path> unpack_pack_archive(const std::filesystem::path& archive,
                                                       const std::filesystem::path& unpack_dir, std::string_view name) {
    std::error_code ec;
    std::filesystem::remove_all(unpack_dir, ec);
    if (auto made = fdn::create_folders(unpack_dir.string()); !made)
        return fdn::fail(fill("cannot create unpack dir: {}", made.error().described()));
    auto unpacked = fdn::unpack_zstd_tar(archive.string(), unpack_dir.string());
    if (!unpacked) {
        using Step = fdn::ZstdTarFailure::Step;
        switch (unpacked.error().step) {
            case Step::open: return fdn::fail(fill("cannot reopen archive: {}", unpacked.error().text));
            case Step::zstd_init: return fdn::fail(fill("zstd init failed: {}", unpacked.error().text));
            case Step::unpack: return fdn::fail(fill("unpack failed: {}", unpacked.error().text));
        }
    }
    const std::filesystem::path top = unpack_dir / name;
    struct stat st{};
    // An archive without the expected top folder is still accepted, and the caller then gets the
    // unpack folder itself. The empty-name test matters because joining an empty name yields the
    // same folder with a trailing slash, which would pass the directory check.
    if (!name.empty() && ::stat(top.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return top;
    return unpack_dir;
}

}  // namespace lwcore
