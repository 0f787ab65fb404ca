// Mount registration and the listing of mounts and leases.
#include <cinttypes>
#include <cstdio>

#include "foundation/crypto.hpp"
#include "foundation/fs.hpp"
#include "workspace/git.hpp"
#include "workspace/state_file.hpp"
#include "workspace/workspace.hpp"

namespace rediru {

namespace fs = std::filesystem;
namespace json = fdn::json;

std::string mount_id_for_root(std::string_view canonical_root) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char byte : canonical_root) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016" PRIx64, hash);
    return std::string("wsm_") + digits;
}

fdn::Result<MountRegistration> register_workspace_mount(const WorkspaceContext& ctx, MountState& live,
                                                        const MountRequest& request) {
    const fs::path requested(request.path);
    if (!requested.is_absolute()) return fdn::fail("path must be absolute", 400);

    auto resolved = fdn::canonical_path(request.path);
    if (!resolved)
        return fdn::fail("WORKSPACE_ROOT_NOT_FOUND: cannot canonicalize " + request.path + ": " +
                             os_error_text(resolved.error()),
                         400);
    const fs::path canonical(std::move(*resolved));
    std::error_code ec;
    const fs::file_status st = fs::status(canonical, ec);
    if (ec || !fs::is_directory(st)) return fdn::fail("canonical root is not a directory", 400);

    const std::string root_text = path_text(canonical);
    const std::string mount_id = mount_id_for_root(root_text);

    // A probe that ran short says nothing of the folder: the request fails, and what is stored stays.
    json::Value vcs = TRY_CTX(detect_vcs(*ctx.git, canonical), "cannot ask git about " + root_text);

    if (const WorkspaceMount* found = find_mount(live, mount_id)) {
        if (found->vcs != vcs) {
            MountState next = live;
            find_mount(next, mount_id)->vcs = std::move(vcs);
            TRY(save_mount_state(ctx, next));
            live = std::move(next);
        }
        return MountRegistration{true, *find_mount(live, mount_id)};
    }

    WorkspaceMount mount;
    mount.schema = std::string(kMountSchema);
    mount.mount_id = mount_id;
    mount.canonical_root = root_text;
    mount.source = json::Value::object();
    mount.source.set("kind", request.sourceKind.value_or("user-selected"));
    mount.vcs = std::move(vcs);
    mount.created_at = workspace_time_text(ctx.clock->now());

    MountState next = live;
    next.mounts.push_back(mount);
    TRY(save_mount_state(ctx, next));
    live = std::move(next);
    return MountRegistration{false, std::move(mount)};
}

fdn::Result<MountListing> list_workspace_mounts(const WorkspaceContext& ctx, MountState& live) {
    const WorkspaceTime now = ctx.clock->now();
    bool needs_sweep = false;
    for (const auto& lease : live.leases) {
        if (lease_is_stale(lease, now)) {
            needs_sweep = true;
            break;
        }
    }
    // Swept in place: each release installs only what it saved, so after a failure the live state
    // still agrees with the file (a lease saved as "releasing" stays so, with its raised epoch, and
    // a retry does not raise it again).
    if (needs_sweep) TRY(sweep_stale_leases(ctx, live));

    MountListing listing;
    for (const auto& lease : live.leases) {
        ListedLease listed{lease, std::nullopt};
        if (lease.isolated_path) {
            std::error_code ec;
            auto canonical = fdn::canonical_path(*lease.isolated_path);
            if (canonical && fs::is_directory(fs::status(*canonical, ec)) && !ec)
                listed.execution_root_digest = fdn::sha256_hex(path_text(*canonical));
        }
        listing.leases.push_back(std::move(listed));
    }
    listing.mounts = live.mounts;
    return listing;
}

}  // namespace rediru
