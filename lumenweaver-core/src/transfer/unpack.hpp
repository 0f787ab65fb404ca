#pragma once
// Turning a verified archive (a zstd-compressed tar: a pack, a store slot, a release of the shell)
// into a folder tree.
#include <filesystem>
#include <string_view>

#include "foundation/error.hpp"

namespace lwcore {

// Empties and recreates `unpack_dir`, unpacks the archive into it and returns `<unpack_dir>/<name>`
// when the archive carried that top folder, else `unpack_dir`. Members that would land or point
// outside the folder, devices and FIFOs fail the unpack with "<unpack_failed>: …"; each caller names
// its own ("pack unpack failed", "update unpack failed").
fdn::Result<std::filesystem::path> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& unpack_dir,
                                                  std::string_view name, std::string_view unpack_failed = "unpack failed");
// The same with the archive's bytes read from `archive_fd` (a pipe, say) as they come, to the end of
// the archive; the descriptor stays open and its remaining bytes unread.
fdn::Result<std::filesystem::path> unpack_stream(int archive_fd, const std::filesystem::path& unpack_dir, std::string_view name,
                                                 std::string_view unpack_failed = "unpack failed");

}  // namespace lwcore
