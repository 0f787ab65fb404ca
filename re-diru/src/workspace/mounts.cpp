// Mount registration and the listing of mounts and leases.
#include <cinttypes>
#include <cstdio>

#include "foundation/crypto.hpp"
#include "workspace/clock.hpp"
#include "workspace/git.hpp"
#include "workspace/state_file.hpp"
#include "workspace/workspace.hpp"

namespace rediru {

namespace fs = std::filesystem;
namespace json = fdn::json;

WorkspaceReply workspace_error(unsigned status, std::string text) {
    json::Value body = json::Value::object();
    body.set("error", std::move(text));
    body.set("ok", false);
    return {status, std::move(body)};
}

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

WorkspaceReply post_workspace_mount(SharedMountState& cell, const std::string& base_root,
                                    const MountRequest& request) {
    const fs::path requested(request.path);
    if (!requested.is_absolute()) return workspace_error(400, "path must be absolute");

    std::error_code ec;
    const fs::path canonical = fs::canonical(requested, ec);
    if (ec)
        return workspace_error(400, "WORKSPACE_ROOT_NOT_FOUND: cannot canonicalize " + request.path + ": " +
                                        os_error_text(ec));
    const fs::file_status st = fs::status(canonical, ec);
    if (ec || !fs::is_directory(st)) return workspace_error(400, "canonical root is not a directory");

    const std::string root_text = path_text(canonical);
    const std::string mount_id = mount_id_for_root(root_text);

    std::lock_guard guard(cell.mutex);
    json::Value vcs = detect_vcs(canonical);

    if (const WorkspaceMount* found = find_mount(cell.state, mount_id)) {
        if (found->vcs != vcs) {
            MountState next = cell.state;
            find_mount(next, mount_id)->vcs = std::move(vcs);
            if (auto saved = save_mount_state(base_root, next); !saved)
                return workspace_error(500, saved.error().text);
            cell.state = std::move(next);
        }
        json::Value body = json::Value::object();
        body.set("existing", true);
        body.set("mount", mount_to_json(*find_mount(cell.state, mount_id)));
        body.set("ok", true);
        return {200, std::move(body)};
    }

    WorkspaceMount mount;
    mount.schema = std::string(kMountSchema);
    mount.mount_id = mount_id;
    mount.canonical_root = root_text;
    mount.source = json::Value::object();
    mount.source.set("kind", request.sourceKind.value_or("user-selected"));
    mount.vcs = std::move(vcs);
    mount.created_at = workspace_time_text(workspace_now());

    MountState next = cell.state;
    next.mounts.push_back(mount);
    if (auto saved = save_mount_state(base_root, next); !saved) return workspace_error(500, saved.error().text);
    cell.state = std::move(next);

    json::Value body = json::Value::object();
    body.set("existing", false);
    body.set("mount", mount_to_json(mount));
    body.set("ok", true);
    return {200, std::move(body)};
}

WorkspaceReply list_workspace_mounts(SharedMountState& cell, const std::string& base_root) {
    std::lock_guard guard(cell.mutex);

    const WorkspaceTime now = workspace_now();
    bool needs_sweep = false;
    for (const auto& lease : cell.state.leases) {
        if (lease_is_stale(lease, now)) {
            needs_sweep = true;
            break;
        }
    }
    if (needs_sweep) {
        // Swept in place: each release installs only what it saved, so after a failure the live
        // state still agrees with the file (a lease saved as "releasing" stays so, with its raised
        // epoch, and a retry does not raise it again).
        if (auto swept = sweep_stale_leases(base_root, cell.state); !swept)
            return workspace_error(500, swept.error().text);
    }

    json::Value leases = json::Value::array();
    for (const auto& lease : cell.state.leases) {
        json::Value entry = encode_workspace_lease(lease);
        if (lease.isolated_path) {
            std::error_code ec;
            const fs::path canonical = fs::canonical(fs::path(*lease.isolated_path), ec);
            if (!ec && fs::is_directory(fs::status(canonical, ec)) && !ec)
                entry.set("executionRootDigest", fdn::sha256_hex(path_text(canonical)));
        }
        leases.push(std::move(entry));
    }
    json::Value mounts = json::Value::array();
    for (const auto& mount : cell.state.mounts) mounts.push(mount_to_json(mount));

    json::Value body = json::Value::object();
    body.set("leases", std::move(leases));
    body.set("mounts", std::move(mounts));
    body.set("ok", true);
    return {200, std::move(body)};
}

}  // namespace rediru
