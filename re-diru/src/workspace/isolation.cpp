// Private folders of "worktree" and "copy" leases: making them and checking them.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "foundation/fs.hpp"
#include "service_core/os_error.hpp"
#include "workspace/git.hpp"
#include "workspace/state_file.hpp"
#include "workspace/workspace.hpp"

namespace rediru {

namespace fs = std::filesystem;

fdn::Result<fs::path> create_worktree_lease(const WorkspaceContext& ctx, const std::string& canonical_root,
                                            const std::string& lease_id,
                                            const std::optional<std::string>& start_revision) {
    if (!TRY(git_head_of_root(*ctx.git, fs::path(canonical_root))))
        return fdn::fail("WORKSPACE_GIT_ROOT_MISMATCH: worktree isolation requires the selected Git root");

    // The lease id names one folder directly under the worktrees folder and nothing else.
    if (!is_safe_file_name(lease_id)) return fdn::fail("WORKSPACE_ISOLATION_INVALID: bad lease id " + lease_id);
    const fs::path target = TRY(worktree_path(ctx, lease_id));
    if (auto made = fdn::create_folders(target.parent_path().native()); !made)
        return fdn::fail("mkdir worktrees: " + os_error_text(made.error()), shortage_status(made.error()));

    // "--end-of-options" keeps a start revision from ever being read as an option.
    std::vector<std::string> args = {"worktree", "add", "-b", "rediru/" + lease_id, "--end-of-options",
                                     target.native()};
    if (start_revision) args.push_back(*start_revision);
    GitOutput out = run_git(*ctx.git, fs::path(canonical_root), args);
    if (!out) return fdn::fail(fdn::Error::context("spawn git worktree", std::move(out.error())));
    if (out->exit_code != 0) return fdn::fail("git worktree add failed: " + io_error_text(git_stderr_text(out)));
    return target;
}

namespace {

// The copy never descends into its own destination nor into the service's own state: the state root
// may lie inside the mounted folder, and under it lie the state file and every earlier copy. `skip`
// identifies those folders by device and inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// The names a copy made, in the order it made them: a copy cut short is removed name by name, newest
// first, which needs no descriptor (listing it would).
using MadeNames = std::vector<fs::path>;

void remove_made(const MadeNames& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) (void)std::remove(it->c_str());
}

fdn::Result<> copy_tree(const fs::path& source, const fs::path& destination, const std::vector<FileId>& skip,
                        MadeNames& made) {
    std::error_code ec;
    if (fs::create_directories(destination, ec)) made.push_back(destination);
    if (ec) return fdn::fail("mkdir " + path_text(destination) + ": " + os_error_text(ec), shortage_status(ec.value()));

    fs::directory_iterator it(source, ec);
    if (ec) return fdn::fail("read " + path_text(source) + ": " + os_error_text(ec), shortage_status(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return fdn::fail("read entry under " + path_text(source) + ": " + os_error_text(ec),
                             shortage_status(ec.value()));
        const fs::directory_entry& entry = *it;
        const fs::path from = entry.path();
        const fs::path to = destination / from.filename();
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0) {
            const int error = errno;
            return fdn::fail("read entry under " + path_text(source) + ": " + os_error_text(error),
                             shortage_status(error));
        }
        if (S_ISLNK(st.st_mode))
            return fdn::fail("copy isolation does not support this Windows entry type: " + path_text(from));
        if (S_ISDIR(st.st_mode)) {
            if (std::ranges::find(skip, FileId{st.st_dev, st.st_ino}) != skip.end()) continue;
            TRY(copy_tree(from, to, skip, made));
            continue;
        }
        made.push_back(to);
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec)
            return fdn::fail("copy " + path_text(from) + " -> " + path_text(to) + ": " + os_error_text(ec),
                             shortage_status(ec.value()));
    }
    if (ec)
        return fdn::fail("read entry under " + path_text(source) + ": " + os_error_text(ec), shortage_status(ec.value()));
    return {};
}

// Removes a whole copy lease's folder.
void remove_lease_copy(const fs::path& copy) {
    std::error_code ignored;
    fs::remove_all(copy, ignored);
}

}  // namespace

fdn::Result<> copy_lease_tree(const WorkspaceContext& ctx, const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    MadeNames made;
    if (fs::create_directories(destination, ec)) made.push_back(destination);
    if (ec) return fdn::fail("mkdir " + path_text(destination) + ": " + os_error_text(ec), shortage_status(ec.value()));
    // The state root is skipped where the copy meets it; its "state" folder too, for a mount that is
    // the state root itself.
    const fs::path state_folder = TRY(mount_state_path(ctx)).parent_path();
    std::vector<FileId> skip;
    for (const fs::path& folder : {destination, state_folder.parent_path(), state_folder}) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0) skip.push_back({st.st_dev, st.st_ino});
    }
    auto copied = copy_tree(source, destination, skip, made);
    // A copy cut short by the service's shortage says nothing of the folder and is not kept.
    if (!copied && is_service_shortage(copied.error())) remove_made(made);
    return copied;
}

fdn::Result<> record_lease_isolation(const GitRunner& git, MountState& work, WorkspaceLease& lease,
                                     const fs::path& isolated, const std::optional<std::string>& start_revision) {
    lease.isolated_path = path_text(isolated);
    if (start_revision) {
        lease.base_revision = start_revision;
    } else if (auto head = git_head_of_root(git, isolated)) {
        lease.base_revision = std::move(*head);
    } else {
        if (lease.mode == "copy") remove_lease_copy(isolated);
        else (void)remove_lease_worktree(git, work.mounts, lease);
        return fdn::fail(fdn::Error::context("read the revision of " + path_text(isolated), std::move(head.error())));
    }
    WorkspaceLease* recorded = find_lease(work, lease.lease_id);
    recorded->isolated_path = lease.isolated_path;
    recorded->base_revision = lease.base_revision;
    return {};
}

fdn::Result<> check_lease_isolation(const GitRunner& git, const std::vector<WorkspaceMount>& mounts,
                                    const WorkspaceLease& lease) {
    if (lease.mode != "worktree" && lease.mode != "copy") return {};
    if (!lease.isolated_path)
        return fdn::fail("WORKSPACE_ISOLATION_MISSING: lease " + lease.lease_id + " has no isolated path");
    auto isolated_text = fdn::canonical_path(*lease.isolated_path);
    if (!isolated_text)
        return fdn::fail("WORKSPACE_ISOLATION_MISSING: " + *lease.isolated_path + ": " +
                         os_error_text(isolated_text.error()));
    const fs::path isolated(std::move(*isolated_text));
    const WorkspaceMount* mount = nullptr;
    for (const auto& m : mounts)
        if (m.mount_id == lease.mount_id) { mount = &m; break; }
    if (!mount) return fdn::fail("WORKSPACE_MOUNT_NOT_FOUND: " + lease.mount_id);
    auto root = fdn::canonical_path(mount->canonical_root);
    if (!root)
        return fdn::fail("WORKSPACE_ROOT_NOT_FOUND: " + mount->canonical_root + ": " + os_error_text(root.error()));
    if (isolated == fs::path(*root))
        return fdn::fail("WORKSPACE_ISOLATION_INVALID: isolated path resolves to canonical root");
    if (lease.mode == "copy") return {};
    if (!TRY(git_head_of_root(git, isolated)))
        return fdn::fail("WORKSPACE_ISOLATION_INVALID: " + path_text(isolated) + " is not a git worktree");
    return {};
}

}  // namespace rediru
