#pragma once
// Reading zip and tar archives (tar also gzip-, bzip2-, xz- or zstd-compressed) in the process, with
// libarchive: the list of entries, and one entry's bytes into memory. Blocking: coroutines call these
// through fdn::http::try_run_blocking.
//
// Only unpack_zstd_tar writes to disk, with its own writer. Other code that unpacks members onto disk
// with libarchive's disk writer gives it secure_extract_flags() (archive_write_disk_set_options), so
// that an archive cannot place anything outside the target folder: no absolute member paths, no ".."
// components, and nothing written through a symbolic link that an earlier member (or the folder)
// holds.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace fdn {

struct ArchiveEntry {
    enum class Kind { file, folder, symlink, other };
    // The member's path as stored ("./a.txt" stays so), as UTF-8; bytes that are not UTF-8 become
    // U+FFFD.
    std::string name;
    Kind kind = Kind::other;
    // The size the archive declares, when it declares one.
    std::optional<std::uint64_t> size;
};

// The code of an entry that holds more bytes than the reader was allowed to take.
inline constexpr std::string_view kArchiveEntryTooLarge = "ARCHIVE_ENTRY_TOO_LARGE";

// Every entry, in archive order. Failure: libarchive's description ("Unrecognized archive format",
// "Truncated input file (needed 1234 bytes, only 0 available)"); a path holding NUL is refused
// with the code kNulByteCode.
Result<std::vector<ArchiveEntry>> list_archive(const std::string& path);

// The bytes of the first entry whose name (as listed) equals `name`; none when no entry has it.
// Stops reading once the entry has given more than `max_bytes` bytes, whatever size it declares:
// "entry <name> holds more than <max_bytes> bytes" with the code kArchiveEntryTooLarge.
Result<std::optional<std::string>> read_archive_entry(const std::string& path, std::string_view name,
                                                      std::size_t max_bytes);

// Unpacks a tar archive compressed with zstd (one or more frames) into the existing folder `dest`,
// streaming: recorded modes (without setuid, setgid and sticky bits) and modification times are
// applied, owners and extended attributes are not; a member overwrites what an earlier one left at
// its place. Refused, failing the whole unpack: absolute and ".." member paths, hard links leading
// outside, devices, FIFOs and sockets, and symbolic links that do not resolve inside `dest` on the
// finished tree (following every link on the way; of a target not there, the existing part must
// resolve inside and the rest hold no ".."). Nothing is written through a symbolic link: one standing
// where a member needs a folder is replaced by the folder. Each member is made relative to its open
// parent folder, kept open while members of that folder follow, so no path is looked up again from
// the root. Failure texts: "cannot reopen archive: …", "zstd init failed: …" and the reader's, the
// writer's or the check's description (callers put their own prefix in front).
struct ZstdTarFailure {
    enum class Step { open, zstd_init, unpack };
    Step step = Step::unpack;
    std::string text;
};
std::expected<void, ZstdTarFailure> unpack_zstd_tar(const std::string& archive_path, const std::string& dest);
// The same from an open descriptor (a file or a pipe) read to its end; the descriptor stays open.
std::expected<void, ZstdTarFailure> unpack_zstd_tar(int archive_fd, const std::string& dest);

// ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
// ARCHIVE_EXTRACT_SECURE_SYMLINKS, for every writer of members to disk.
int secure_extract_flags();

}  // namespace fdn
