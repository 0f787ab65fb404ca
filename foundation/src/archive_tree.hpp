#pragma once
// Writing unpacked archive members into a folder. Every member is made relative to an open
// descriptor of its parent folder, reached from the root one name at a time without following links
// (openat with O_NOFOLLOW); the folders of the current member's path stay open, so members of one
// folder, which tar lists together, cost no lookups of their path. Nothing is written outside the
// root: names are relative and hold no "..", and a link or file standing where a folder must be is
// replaced by the folder, never passed through.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace fdn::archive_tree {

struct Stamp {
    std::int64_t seconds = 0;
    long nanoseconds = 0;
};

struct Member {
    enum class Kind { file, folder, symlink, hardlink };
    Kind kind = Kind::file;
    // "/"-separated and relative, without ".." components (the caller refuses those); "." and empty
    // components are skipped.
    std::string_view name;
    // A symbolic link's text, or a hard link's target (relative like `name`).
    std::string_view link;
    unsigned perm = 0644;  // permission bits only
    std::optional<Stamp> mtime;
    std::optional<Stamp> atime;
    std::optional<std::uint64_t> size;
};

class TreeWriter {
public:
    // The writer of the existing folder `root`.
    static Result<TreeWriter> open(const std::string& root);
    TreeWriter(TreeWriter&& other) noexcept;
    TreeWriter& operator=(TreeWriter&&) = delete;
    TreeWriter(const TreeWriter&) = delete;
    ~TreeWriter();

    // Makes the member; a file (or a hard link that carries data) stays open for write().
    Result<void> begin(const Member& member);
    Result<void> write(const void* data, std::size_t size, std::int64_t offset);
    // Sets the open file's size, mode and times and closes it.
    Result<void> finish();
    // Applies the folders' recorded modes and times, deepest first, now that their content is
    // written.
    Result<void> close();

    int root_fd() const { return root_; }
    // Paths (relative, "/"-joined) where a symbolic link may stand in the finished tree: every
    // symbolic link and hard link member, in archive order.
    const std::vector<std::string>& possible_links() const { return links_; }

private:
    struct OpenFolder {
        std::string name;
        int fd;
    };
    struct FolderStamp {
        unsigned perm;
        std::optional<Stamp> mtime;
        std::optional<Stamp> atime;
    };
    // An open descriptor of the member's parent folder: one of the chain's, or (below the chain's
    // depth) its own.
    struct Parent {
        int fd = -1;
        bool owned = false;
        Parent() = default;
        Parent(int f, bool o) : fd(f), owned(o) {}
        Parent(Parent&& p) noexcept : fd(p.fd), owned(p.owned) { p.owned = false; }
        Parent& operator=(Parent&&) = delete;
        ~Parent();
    };

    explicit TreeWriter(int root, std::optional<mode_t> umask);
    Result<Parent> parent_of(const std::vector<std::string_view>& parts);
    Result<int> enter_folder(int at, std::string_view name, std::string_view shown);
    Result<void> clear_way(int at, std::string_view name, std::string_view shown);
    void hold_file(int fd, const Member& m, const std::string& rel);
    Result<void> make_file(int at, std::string_view leaf, const Member& m, const std::string& shown);
    Result<void> make_folder(int at, std::string_view leaf, const Member& m, const std::string& rel);
    Result<void> make_symlink(int at, std::string_view leaf, const Member& m, const std::string& rel);
    Result<void> make_hardlink(int at, std::string_view leaf, const Member& m, const std::string& rel);
    void drop_chain(std::size_t keep);

    int root_ = -1;
    std::optional<mode_t> umask_;
    std::vector<OpenFolder> chain_;
    int file_ = -1;
    std::string file_name_;
    unsigned file_perm_ = 0;
    std::optional<std::uint64_t> file_size_;
    std::optional<Stamp> file_mtime_;
    std::optional<Stamp> file_atime_;
    std::int64_t file_pos_ = 0;
    std::int64_t file_end_ = 0;
    std::map<std::string, FolderStamp> folders_;
    std::vector<std::string> links_;
};

}  // namespace fdn::archive_tree
