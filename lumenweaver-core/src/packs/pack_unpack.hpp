#pragma once
// Turning a verified pack or slot archive (a zstd-compressed tar) into a folder tree.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.hpp"

namespace lwcore {

// Empties and recreates `unpack_dir`, unpacks the archive into it and returns `<unpack_dir>/<name>`
// when the archive carried that top folder, else `unpack_dir`. Members that would land or point
// outside the folder, devices and FIFOs fail the unpack with "<unpack_failed>: …"; the pack install
// names its own ("pack unpack failed").
fdn::Result<std::filesystem::path> unpack_pack_archive(const std::filesystem::path& archive,
                                                       const std::filesystem::path& unpack_dir, std::string_view name,
                                                       std::string_view unpack_failed = "unpack failed");
// The same with the archive's bytes read from `archive_fd` (a pipe, say) as they come, to the end of
// the archive; the descriptor stays open and its remaining bytes unread.
fdn::Result<std::filesystem::path> unpack_pack_stream(int archive_fd, const std::filesystem::path& unpack_dir,
                                                      std::string_view name, std::string_view unpack_failed = "unpack failed");

// One content-addressed entry of a merged slot.
struct SlotEntry {
    std::string path;  // relative to the slot root, "/"-joined
    std::string kind;  // "dir" or "file"
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::string sha256;
};

// Files below a folder, depth-first in per-folder byte order of names: relative path and size.
using EntryFiles = std::vector<std::pair<std::string, std::uint64_t>>;

// Appends the entries under `root` (fan-out depth 1 or 2); any link fails the scan.
fdn::Result<void> scan_slot_entries(const std::filesystem::path& root, const std::string& prefix, int depth,
                                    std::vector<SlotEntry>& entries);
fdn::Result<void> list_entry_files(const std::filesystem::path& folder, const std::string& prefix, EntryFiles& files);
fdn::Result<bool> same_file_content(const std::filesystem::path& a, const std::filesystem::path& b);
// Paths of the entries that `folder` does not hold as recorded (presence, kind, count and sizes).
std::vector<std::string> unmaterialised_entries(const std::filesystem::path& folder, const std::vector<SlotEntry>& entries);
// "1.2.3" (anything after "-" or "+" ignored) as three numbers.
std::optional<std::array<std::uint64_t, 3>> parse_release_version(std::string_view text);

}  // namespace lwcore
