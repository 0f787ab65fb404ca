#include "workspace/records.hpp"

#include <array>
#include <span>

namespace rediru {

namespace json = fdn::json;

namespace {

// Declared member order of each record: the order of the state file.
constexpr std::array<std::string_view, 6> kMountMembers = {
    "schema", "mountId", "canonicalRoot", "source", "vcs", "createdAt"};
constexpr std::array<std::string_view, 11> kLeaseMembers = {
    "schema", "leaseId", "mountId", "state", "fencingEpoch", "mode",
    "holder", "isolatedPath", "baseRevision", "expiresAt", "checkpoint"};
constexpr std::array<std::string_view, 8> kSnapshotMembers = {
    "schema", "snapshotId", "mountId", "revision",
    "parentSnapshotId", "leaseId", "graphCheckpointId", "createdAt"};

void set_optional(json::Value& obj, std::string_view name, const std::optional<std::string>& v) {
    if (v) obj.set(name, *v);
}

// Writes a record's value form in its declared member order; absent members stay absent.
template <std::size_t N>
void write_in_order(json::Writer& w, const json::Value& obj, const std::array<std::string_view, N>& order) {
    w.begin_object();
    for (auto name : order) {
        if (const json::Value* v = obj.find(name)) w.member(name, *v);
    }
    w.end_object();
}

template <class Record, std::size_t N>
void write_list(json::Writer& w, std::string_view name, const std::vector<Record>& list,
                json::Value (*to_value)(const Record&), const std::array<std::string_view, N>& order) {
    w.key(name).begin_array();
    for (const auto& r : list) write_in_order(w, to_value(r), order);
    w.end_array();
}

}  // namespace

json::Value mount_to_json(const WorkspaceMount& m) {
    json::Value v = json::Value::object();
    v.set("schema", m.schema);
    v.set("mountId", m.mount_id);
    v.set("canonicalRoot", m.canonical_root);
    v.set("source", m.source);
    v.set("vcs", m.vcs);
    v.set("createdAt", m.created_at);
    return v;
}

json::Value encode_workspace_lease(const WorkspaceLease& l) {
    json::Value v = json::Value::object();
    v.set("schema", l.schema);
    v.set("leaseId", l.lease_id);
    v.set("mountId", l.mount_id);
    v.set("state", l.state);
    v.set("fencingEpoch", l.fencing_epoch);
    v.set("mode", l.mode);
    v.set("holder", l.holder);
    set_optional(v, "isolatedPath", l.isolated_path);
    set_optional(v, "baseRevision", l.base_revision);
    v.set("expiresAt", l.expires_at);
    if (l.checkpoint) v.set("checkpoint", *l.checkpoint);
    return v;
}

json::Value snapshot_to_json(const WorkspaceSnapshot& s) {
    json::Value v = json::Value::object();
    v.set("schema", s.schema);
    v.set("snapshotId", s.snapshot_id);
    v.set("mountId", s.mount_id);
    v.set("revision", s.revision);
    set_optional(v, "parentSnapshotId", s.parent_snapshot_id);
    set_optional(v, "leaseId", s.lease_id);
    set_optional(v, "graphCheckpointId", s.graph_checkpoint_id);
    v.set("createdAt", s.created_at);
    return v;
}

std::string serialize_mount_state(const MountState& state) {
    json::Writer w(json::Writer::Style::Indented);
    w.begin_object();
    write_list(w, "mounts", state.mounts, &mount_to_json, kMountMembers);
    write_list(w, "leases", state.leases, &encode_workspace_lease, kLeaseMembers);
    write_list(w, "snapshots", state.snapshots, &snapshot_to_json, kSnapshotMembers);
    w.end_object();
    return w.take();
}

const WorkspaceMount* find_mount(const MountState& s, std::string_view mount_id) {
    for (const auto& m : s.mounts)
        if (m.mount_id == mount_id) return &m;
    return nullptr;
}

WorkspaceMount* find_mount(MountState& s, std::string_view mount_id) {
    return const_cast<WorkspaceMount*>(find_mount(std::as_const(s), mount_id));
}

WorkspaceLease* find_lease(MountState& s, std::string_view lease_id) {
    for (auto& l : s.leases)
        if (l.lease_id == lease_id) return &l;
    return nullptr;
}

const WorkspaceSnapshot* find_snapshot(const MountState& s, std::string_view snapshot_id) {
    for (const auto& sn : s.snapshots)
        if (sn.snapshot_id == snapshot_id) return &sn;
    return nullptr;
}

}  // namespace rediru
