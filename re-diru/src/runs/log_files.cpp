/*
 * Opens and reads files given as a folder and a name, and fetches the last lines of a log without
 * loading all of it. open_file_inside looks at the path, opens it, then judges the descriptor
 * again; read_text_inside builds on it to return a whole text, while read_tail_lines works on a
 * descriptor its caller has already opened. is_file_inside and stays_inside answer from the path
 * alone and open no file, which suits listings. An empty optional means the file counts as absent.
 */
#include "runs/log_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "foundation/utf8.hpp"
#include "service_core/os_error.hpp"
#include "service_core/support_readers.hpp"

namespace rediru {

namespace fs = std::filesystem;

namespace {

// System calls stop at the first NUL, so a name such as "a.log", NUL, "x" would reach the file
// "a.log" instead. Names like this are turned away before a path is used.
bool holds_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

// Gives nothing when some part of the path does not exist, and the callers then answer that it is
// not inside.
std::optional<std::string> real_path(const char* path) {
    char resolved[PATH_MAX];
    if (!::realpath(path, resolved)) return std::nullopt;
    return std::string(resolved);
}

// Whether `real` names something strictly below the real folder `real_folder`.
bool below(std::string_view real, std::string_view real_folder) {
    // The root already ends in the slash that the general case looks for after the folder name.
    if (real_folder == "/") return real.size() > 1 && real.front() == '/';
    // The slash test keeps out siblings sharing a prefix: for the folder "/runs/a", "/runs/abc"
    // has 'b' at index 7 and is refused. The size test asks for at least one character after the
    // slash.
    return real.size() > real_folder.size() + 1 && real.starts_with(real_folder) && real[real_folder.size()] == '/';
}

bool resolves_inside(const fs::path& folder, const fs::path& path) {
    auto real_folder = real_path(folder.c_str());
    auto real = real_path(path.c_str());
    return real_folder && real && below(*real, *real_folder);
}

bool is_link(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether the open file `fd` lies inside `folder`, by the path the kernel knows it under.
bool opened_inside(int fd, const fs::path& folder) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(self.c_str(), target, sizeof target);
    // readlink neither terminates its result nor reports that it was cut, so a result filling the
    // whole buffer may be incomplete and is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
    auto real_folder = real_path(folder.c_str());
    return real_folder && below(std::string_view(target, static_cast<std::size_t>(n)), *real_folder);
}

// Reads exactly `length` bytes at `offset`.
fdn::Result<std::string> read_exactly(int fd, std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        // pread takes its own offset, so chunks can be read from the end backwards without
        // seeking. A short read goes on from `done`; end of file before `length` is a failure.
        const ssize_t n = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fdn::fail(fdn::OsError::from_errno(errno).described());
        }
        if (n == 0) return fdn::fail("failed to fill whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

// Where the last `n` lines of `text` begin (a final piece without a line feed is a line).
std::size_t start_of_last_lines(std::string_view text, std::size_t n) {
    // With "a\nb\nc" and n = 2 there are two line feeds and a final piece, so three lines; one is
    // skipped and the start is 2, leaving "b\nc".
    std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (!text.empty() && text.back() != '\n') ++lines;
    std::size_t skip = lines > n ? lines - n : 0;
    std::size_t start = 0;
    while (skip-- > 0) start = text.find('\n', start) + 1;
    return start;
}

}  // namespace

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

fdn::OsResult<std::optional<OpenFile>> open_file_inside(const fs::path& folder, const std::string& name) {
    const fs::path path = folder / name;
    if (holds_nul(path)) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // A file that is no link cannot lead out; should it become one before the open, the open fails.
    const bool link = is_link(path);
    // O_NONBLOCK matters when a FIFO takes the file's place after the stat above: the open would
    // otherwise wait for a writer. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (link ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        // Under O_NOFOLLOW this error means the entry has become a link since it was looked at, so
        // it counts as absent. For a known link it is an ordinary failure and is returned.
        if (errno == ELOOP && !link) return std::nullopt;
        return std::unexpected(fdn::OsError::from_errno(errno));
    }
    OpenFile file(fd);
    // Asked again of the descriptor, because the path may name something else by now. From here on
    // `file` closes the descriptor on each early return.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (link && !opened_inside(fd, folder)) return std::nullopt;
    return std::optional<OpenFile>(std::move(file));
}

bool is_file_inside(const fs::path& folder, const std::string& name) {
    const fs::path path = folder / name;
    if (holds_nul(path)) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return !is_link(path) || resolves_inside(folder, path);
}

bool stays_inside(const fs::path& folder, const std::string& name) {
    const fs::path path = folder / name;
    if (holds_nul(path)) return false;
    // A missing entry is not a link and gives true; a link whose target is missing cannot be
    // resolved and gives false.
    return !is_link(path) || resolves_inside(folder, path);
}

fdn::Result<std::optional<std::string>> read_text_inside(const fs::path& folder, const std::string& name,
                                                         std::size_t max_bytes) {
    const std::optional<std::string> none;
    auto short_of = [&](const fdn::OsError& error) {
        return fdn::fail(error.in("cannot read " + path_text(folder / name)).with_status(503));
    };
    auto file = open_file_inside(folder, name);
    if (!file && shortage_status(file.error()) == 503) return short_of(file.error());
    // Failures to open other than a shortage end here as nothing, although open_file_inside
    // reports them as errors.
    if (!file || !*file) return none;
    auto text = fdn::read_regular_fd((*file)->fd(), max_bytes);
    if (!text && shortage_status(text.error()) == 503) return short_of(text.error());
    if (!text || !fdn::is_valid_utf8(*text)) return none;
    return std::optional(std::move(*text));
}

fdn::Result<TailLines> read_tail_lines(int fd, std::size_t max_lines, std::optional<std::uint64_t> byte_cap) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fdn::fail(fdn::OsError::from_errno(errno).described());
    TailLines tail;
    // Fixed once, so lines appended during the reading are not part of the result.
    const auto length = static_cast<std::uint64_t>(st.st_size);
    tail.file_size = length;

    // Chunks newest first; line feeds are counted once per chunk, not again over everything read.
    std::vector<std::string> chunks;
    std::uint64_t begin = length;
    std::size_t line_feeds = 0;
    // For 600,000 bytes, `begin` goes to 337,856, then 75,712, then 0. With a cap of 300,000 the
    // second chunk shrinks to 37,856 bytes and the reading stops at offset 300,000.
    while (begin > 0 && !(byte_cap && length - begin >= *byte_cap)) {
        std::uint64_t size = std::min<std::uint64_t>(begin, kTailChunk);
        if (byte_cap) size = std::min(size, *byte_cap - (length - begin));
        begin -= size;
        auto chunk = read_exactly(fd, begin, static_cast<std::size_t>(size));
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        line_feeds += static_cast<std::size_t>(std::count(chunk->begin(), chunk->end(), '\n'));
        chunks.push_back(std::move(*chunk));
        // One line feed more than asked for is needed, because the first line in hand may be cut.
        // For two lines, "b\nc\n" is not enough, but "x\nb\nc\n" still leaves both after "x" is
        // dropped.
        if (line_feeds > max_lines) break;
    }
    tail.bytes_scanned = length - begin;
    tail.reached_start = begin == 0;

    std::string buffer;
    buffer.reserve(static_cast<std::size_t>(tail.bytes_scanned));
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) buffer += *it;
    std::string_view kept = buffer;
    // Reading began inside the file: its first line may be only the end of one.
    if (!tail.reached_start) {
        // Without any line feed the bytes all belong to one long line whose start was not read, so
        // nothing is kept.
        const std::size_t first_end = kept.find('\n');
        kept.remove_prefix(first_end == std::string_view::npos ? kept.size() : first_end + 1);
    }
    kept.remove_prefix(start_of_last_lines(kept, max_lines));
    // No line feed byte is ever part of an invalid sequence, so replacing before or after the split
    // gives the same lines.
    tail.valid_utf8 = fdn::is_valid_utf8(kept);
    tail.lines = tail.valid_utf8 ? collect_lines(kept) : collect_lines(fdn::utf8_lossy(kept));
    return tail;
}

}  // namespace rediru
