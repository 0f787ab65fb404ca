#pragma once
// Reading the files of the log browser and of the run views: run files, workspace logs and the
// Tessery runtime's logs and audit files.
//
// Each such file is read only where it was found. A file that is a symbolic link resolving outside
// the folder it lies in counts as absent: a runner (or anything else that writes into these
// folders) could otherwise swap its log for a link to any file this service may read and have it
// served. The check is made on the opened file itself, so a link swapped in between a look and the
// read changes nothing. Links that stay inside the folder work as before.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/fs.hpp"

namespace rediru {

// An open file, closed when it goes away.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OpenFile& operator=(OpenFile&&) = delete;
    ~OpenFile();
    int fd() const { return fd_; }

private:
    int fd_;
};

// <folder>/<name> opened for reading when it is a regular file (links followed) whose real path
// lies inside <folder>'s: nothing when it is missing, not a regular file, or resolves elsewhere.
// Fails with the system's error only when the file is there but cannot be opened. Never blocks on
// a FIFO or a device.
fdn::OsResult<std::optional<OpenFile>> open_file_inside(const std::filesystem::path& folder, const std::string& name);

// Whether <folder>/<name> is a regular file (links followed) that resolves inside <folder>.
bool is_file_inside(const std::filesystem::path& folder, const std::string& name);

// Whether the entry <folder>/<name>, of whatever kind, stays inside <folder>: true for anything
// but a symbolic link; a link must resolve to something inside.
bool stays_inside(const std::filesystem::path& folder, const std::string& name);

// The whole file when it lies inside its folder, holds at most `max_bytes` and is valid UTF-8;
// nothing otherwise. Fails only when the service ran short of descriptors or memory opening or
// reading it (503 with the cause): that says nothing of the file.
fdn::Result<std::optional<std::string>> read_text_inside(const std::filesystem::path& folder, const std::string& name,
                                                         std::size_t max_bytes);

// The last lines of an open file, read from its end backwards in chunks of kTailChunk bytes until
// more than `max_lines` line feeds are in hand, the start of the file is reached, or (with a cap)
// `byte_cap` bytes have been read. A line cut by where the reading began is dropped. Lines end as
// collect_lines ends them; each is UTF-8 with invalid bytes replaced by U+FFFD.
struct TailLines {
    std::vector<std::string> lines;  // at most max_lines, oldest first
    std::uint64_t file_size = 0;     // the length when the reading began
    std::uint64_t bytes_scanned = 0;
    bool reached_start = true;       // the reading went back to offset 0
    bool valid_utf8 = true;          // the kept lines needed no replacement
};
inline constexpr std::size_t kTailChunk = 262'144;
inline constexpr std::uint64_t kTailByteCap = 4'194'304;
// Fails with the system's text when the length cannot be read or a read fails or comes up short
// (the file shrank while it was read).
fdn::Result<TailLines> read_tail_lines(int fd, std::size_t max_lines, std::optional<std::uint64_t> byte_cap);

}  // namespace rediru
