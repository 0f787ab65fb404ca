/*
 * Keeps the whole mount state in one JSON file, with loading and saving both going through
 * mount_state_path so that they agree on its place. Loading hands kMountStateBound to the read and
 * decodes the bytes it gets. Saving serializes the state in full before it touches the file, then
 * replaces the file by way of a uniquely named temporary sibling. Failures of the operating system
 * carry the status that shortage_status derives from them.
 */
#include "workspace/state_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"
#include "foundation/text.hpp"
#include "service_core/file_bounds.hpp"
#include "service_core/paths.hpp"

namespace rediru {

namespace fs = std::filesystem;

namespace {

constexpr int kTempAttempts = 32;

}  // namespace

fdn::Result<fs::path> mount_state_path(const WorkspaceContext& ctx) {
    return fs::path(TRY(state_root(*ctx.environment, ctx.base_root))) / "state/workspace-mounts.json";
}

fdn::Result<fs::path> worktree_path(const WorkspaceContext& ctx, const std::string& name) {
    return fs::path(TRY(state_root(*ctx.environment, ctx.base_root))) / "state/worktrees" / name;
}

fdn::Result<MountState> load_mount_state(const WorkspaceContext& ctx) {
    const fs::path path = TRY(mount_state_path(ctx));
    auto bytes = fdn::read_regular_file(path.native(), kMountStateBound);
    if (!bytes) {
        // Only ENOENT counts as a first start. If another read error, such as a denied permission,
        // also gave an empty state, the next save would overwrite the recorded leases.
        if (bytes.error().code == ENOENT) return MountState{};
        return fdn::fail("MOUNT_STATE_READ_FAILED: " + path_text(path) + ": " + os_error_text(bytes.error()),
                         shortage_status(bytes.error()));
    }
    auto state = decode_mount_state(*bytes);
    if (!state) return fdn::fail(fdn::Error::context("MOUNT_STATE_CORRUPT: " + path_text(path), std::move(state.error())));
    return state;
}

fdn::Result<> save_mount_state(const WorkspaceContext& ctx, const MountState& state) {
    const fs::path path = TRY(mount_state_path(ctx));
    const std::string shown = path_text(path);
    const fs::path folder = path.parent_path();
    if (folder.empty()) return fdn::fail("MOUNT_STATE_WRITE_FAILED: " + shown + " has no parent");
    if (auto made = fdn::create_folders(folder.native()); !made)
        return fdn::fail("MOUNT_STATE_WRITE_FAILED: create " + path_text(folder) + ": " +
                             os_error_text(made.error()),
                         shortage_status(made.error()));

    const std::string bytes = serialize_mount_state(state);

    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count; clamping it to 0 keeps a minus sign out of
    // the temporary name.
    const auto nanos = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    const std::string file_name = path.has_filename() ? path_text(path.filename()) : "workspace-mounts.json";
    // Process id and time keep concurrent and successive saves apart, and the attempt number
    // completes the name: process 412 at 5000 ns gives ".workspace-mounts.json.tmp-412-5000-0".
    const std::string stem = "." + file_name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + "-";

    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        fdn::ReplaceOptions options;
        // The temporary file sits in the target's own folder because a rename can replace a file
        // only within one filesystem.
        options.temp_path = (folder / (stem + std::to_string(attempt))).native();
        options.exclusive = true;
        options.remove_temp_on_failure = true;
        auto replaced = fdn::replace_file(path.native(), bytes, options);
        if (replaced) {
            fdn::crash_point("workspace.state.saved");
            return {};
        }
        const fdn::ReplaceFailure& f = replaced.error();
        switch (f.step) {
            case fdn::ReplaceStep::create_temp:
                // A taken name is the one failure worth another try; the `continue` belongs to the
                // for loop, which moves on to the next suffix.
                if (f.os.code == EEXIST) continue;
                return fdn::fail("MOUNT_STATE_WRITE_FAILED: create temp in " + path_text(folder) + ": " +
                                     os_error_text(f.os),
                                 shortage_status(f.os));
            case fdn::ReplaceStep::sync_folder:
                // The file already holds the new state; only the folder entry's durability is in
                // doubt, and reporting a failure now would leave memory and file disagreeing.
                return {};
            default:
                return fdn::fail("MOUNT_STATE_WRITE_FAILED: " + shown + ": " + os_error_text(f.os),
                                 shortage_status(f.os));
        }
    }
    // Reached only when all 32 names, suffixes 0 to 31, were already taken.
    return fdn::fail("MOUNT_STATE_WRITE_FAILED: cannot allocate unique temp file in " + path_text(folder));
}

}  // namespace rediru
