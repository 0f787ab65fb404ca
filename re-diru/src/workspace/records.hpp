#pragma once
// The workspace authority's records: mounts, leases and snapshots, held together as MountState.
//
// Two JSON forms leave the program: the record form of the state file (members in the declared
// order below, absent optionals left out) and the value form of replies (a generic JSON object,
// members in byte order of their names). The nested values (source, vcs, holder, checkpoint) are
// generic JSON values in both forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace rediru {

inline constexpr std::string_view kMountSchema = "lw.engine.workspace-mount.v1";
inline constexpr std::string_view kLeaseSchema = "lw.engine.workspace-lease.v1";
inline constexpr std::string_view kSnapshotSchema = "lw.engine.workspace-snapshot.v1";

inline constexpr std::string_view kLeaseActive = "active";
// The state of a persisted lease record that has none.
inline std::string default_lease_state() { return std::string(kLeaseActive); }
inline constexpr std::string_view kLeaseReleasing = "releasing";

inline constexpr std::uint64_t kMaxFencingEpoch = 18446744073709551615ull;

struct WorkspaceMount {
    std::string schema;
    std::string mount_id;
    std::string canonical_root;
    fdn::json::Value source;
    fdn::json::Value vcs;
    std::string created_at;
};

struct WorkspaceLease {
    std::string schema;
    std::string lease_id;
    std::string mount_id;
    std::string state{kLeaseActive};
    std::uint64_t fencing_epoch = 1;
    std::string mode;
    fdn::json::Value holder;
    std::optional<std::string> isolated_path;
    std::optional<std::string> base_revision;
    std::string expires_at;
    std::optional<fdn::json::Value> checkpoint;
};

struct WorkspaceSnapshot {
    std::string schema;
    std::string snapshot_id;
    std::string mount_id;
    std::string revision;
    std::optional<std::string> parent_snapshot_id;
    std::optional<std::string> lease_id;
    std::optional<std::string> graph_checkpoint_id;
    std::string created_at;
};

struct MountState {
    std::vector<WorkspaceMount> mounts;
    std::vector<WorkspaceLease> leases;
    std::vector<WorkspaceSnapshot> snapshots;
};

// Value forms, for replies.
fdn::json::Value mount_to_json(const WorkspaceMount& m);
fdn::json::Value encode_workspace_lease(const WorkspaceLease& l);
fdn::json::Value snapshot_to_json(const WorkspaceSnapshot& s);

// Record form: the whole state as the state file holds it (two-space indented, no final newline).
std::string serialize_mount_state(const MountState& state);
// Reads the record form back (lenient: undeclared members are skipped). The error text carries the
// reader's position (" at line L column C").
fdn::Result<MountState> decode_mount_state(std::string_view text);

// First record with the given id, compared byte for byte; nullptr when none.
const WorkspaceMount* find_mount(const MountState& s, std::string_view mount_id);
WorkspaceMount* find_mount(MountState& s, std::string_view mount_id);
const WorkspaceLease* find_lease(const MountState& s, std::string_view lease_id);
WorkspaceLease* find_lease(MountState& s, std::string_view lease_id);
const WorkspaceSnapshot* find_snapshot(const MountState& s, std::string_view snapshot_id);

}  // namespace rediru
