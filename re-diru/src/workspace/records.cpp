/*
 * Turns the mount state into JSON and back, and finds records in it by id. Constant descriptions
 * map struct members to JSON keys; the state description nests the other three, so the state file
 * and the replies draw on the same mapping. The lookups return pointers into the vectors of the
 * state they are given, which hold only until that vector is changed or the state replaced.
 */
#include "workspace/records.hpp"

#include "foundation/json_record.hpp"

namespace rediru {

namespace json = fdn::json;

namespace {

// One description per record drives the state file's form, the reply form and the reading back.
// Lenient: the authority wrote these itself, so members it no longer knows are skipped.
constexpr auto kMountRecord = json::record<WorkspaceMount>(
    "WorkspaceMount", json::Lenient,
    json::member<&WorkspaceMount::schema>("schema"),
    json::member<&WorkspaceMount::mount_id>("mountId"),
    json::member<&WorkspaceMount::canonical_root>("canonicalRoot"),
    json::member<&WorkspaceMount::source>("source"),
    json::member<&WorkspaceMount::vcs>("vcs"),
    json::member<&WorkspaceMount::created_at>("createdAt"));

// Unknown members are skipped, so renaming a key here silently drops the value stored under the
// old name. For a defaulted member such as "state" the read would still succeed, and a stored
// "releasing" would be lost.
constexpr auto kLeaseRecord = json::record<WorkspaceLease>(
    "WorkspaceLease", json::Lenient,
    json::member<&WorkspaceLease::schema>("schema"),
    json::member<&WorkspaceLease::lease_id>("leaseId"),
    json::member<&WorkspaceLease::mount_id>("mountId"),
    json::member<&WorkspaceLease::state>("state").defaulted(),
    json::member<&WorkspaceLease::fencing_epoch>("fencingEpoch").defaulted(),
    json::member<&WorkspaceLease::mode>("mode"),
    json::member<&WorkspaceLease::holder>("holder"),
    json::member<&WorkspaceLease::isolated_path>("isolatedPath").omit_when_absent(),
    json::member<&WorkspaceLease::base_revision>("baseRevision").omit_when_absent(),
    json::member<&WorkspaceLease::expires_at>("expiresAt"),
    json::member<&WorkspaceLease::checkpoint>("checkpoint").omit_when_absent());

constexpr auto kSnapshotRecord = json::record<WorkspaceSnapshot>(
    "WorkspaceSnapshot", json::Lenient,
    json::member<&WorkspaceSnapshot::schema>("schema"),
    json::member<&WorkspaceSnapshot::snapshot_id>("snapshotId"),
    json::member<&WorkspaceSnapshot::mount_id>("mountId"),
    json::member<&WorkspaceSnapshot::revision>("revision"),
    json::member<&WorkspaceSnapshot::parent_snapshot_id>("parentSnapshotId").omit_when_absent(),
    json::member<&WorkspaceSnapshot::lease_id>("leaseId").omit_when_absent(),
    json::member<&WorkspaceSnapshot::graph_checkpoint_id>("graphCheckpointId").omit_when_absent(),
    json::member<&WorkspaceSnapshot::created_at>("createdAt"));

// This stands after the other three because it uses them as element descriptions. Each list may be
// missing from the file, so a text with only "mounts" can still be read.
constexpr auto kMountStateRecord = json::record<MountState>(
    "MountState", json::Lenient,
    json::member<&MountState::mounts>("mounts", kMountRecord).defaulted(),
    json::member<&MountState::leases>("leases", kLeaseRecord).defaulted(),
    json::member<&MountState::snapshots>("snapshots", kSnapshotRecord).defaulted());

}  // namespace

json::Value mount_to_json(const WorkspaceMount& m) { return json::record_to_value(kMountRecord, m); }
json::Value encode_workspace_lease(const WorkspaceLease& l) { return json::record_to_value(kLeaseRecord, l); }
json::Value snapshot_to_json(const WorkspaceSnapshot& s) { return json::record_to_value(kSnapshotRecord, s); }

std::string serialize_mount_state(const MountState& state) {
    return json::record_to_indented(kMountStateRecord, state);
}

// A reader failure is passed on as its text alone, with no status code attached.
fdn::Result<MountState> decode_mount_state(std::string_view text) {
    json::ReadOptions options;
    options.member_paths = false;
    auto state = json::read_record(text, kMountStateRecord, options);
    if (!state) return fdn::fail(state.error().text());
    return std::move(*state);
}

// A linear search, so the first of two equal ids wins. Look the record up again after the state is
// replaced, as register_workspace_mount does once it has installed the new state.
const WorkspaceMount* find_mount(const MountState& s, std::string_view mount_id) {
    for (const auto& m : s.mounts)
        if (m.mount_id == mount_id) return &m;
    return nullptr;
}

// std::as_const selects the const overload; without it this function would call itself without
// end. Casting the const away is allowed because the state came in as non-const.
WorkspaceMount* find_mount(MountState& s, std::string_view mount_id) {
    return const_cast<WorkspaceMount*>(find_mount(std::as_const(s), mount_id));
}

// The pointer refers to the stored lease; callers that need it beyond the lock copy the record.
const WorkspaceLease* find_lease(const MountState& s, std::string_view lease_id) {
    for (const auto& l : s.leases)
        if (l.lease_id == lease_id) return &l;
    return nullptr;
}

WorkspaceLease* find_lease(MountState& s, std::string_view lease_id) {
    return const_cast<WorkspaceLease*>(find_lease(std::as_const(s), lease_id));
}

// Snapshots have only this const lookup, so a found one cannot be changed through it.
const WorkspaceSnapshot* find_snapshot(const MountState& s, std::string_view snapshot_id) {
    for (const auto& sn : s.snapshots)
        if (sn.snapshot_id == snapshot_id) return &sn;
    return nullptr;
}

}  // namespace rediru
