#pragma once
// Turning a verified pack or slot archive (a zstd-compressed tar) into a folder tree.
#include <filesystem>
#include <string_view>

#include "foundation/error.hpp"

namespace lwcore {

// Empties and recreates `unpack_dir`, unpacks the archive into it and returns `<unpack_dir>/<name>`
// when the archive carried that top folder, else `unpack_dir`. Members that would land or point
// outside the folder, devices and FIFOs fail the unpack with "unpack failed: …".
fdn::Result<std::filesystem::path> unpack_pack_archive(const std::filesystem::path& archive,
                                                       const std::filesystem::path& unpack_dir, std::string_view name);

}  // namespace lwcore
