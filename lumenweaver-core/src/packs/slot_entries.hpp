#pragma once
// The content-addressed entries of store slots and the pack release versions.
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
