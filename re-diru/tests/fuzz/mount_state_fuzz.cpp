// libFuzzer target for the workspace authority's state file, state/workspace-mounts.json. A state
// that reads is written and read back the same, and its written bytes are a fixed point; each record's
// reply form carries its ids; look-ups find the first record of an id; a lease is stale exactly when
// it is not active or its expiry is unreadable or past. A refusal says why, in UTF-8.
#include <chrono>
#include <cstdint>
#include <string>

#include "foundation/utf8.hpp"
#include "fuzz_checks.hpp"
#include "workspace/records.hpp"
#include "workspace/workspace.hpp"

using fuzz::require;
using namespace rediru;

namespace {

bool text_is(const fdn::json::Value& value, std::string_view name, std::string_view want) {
    const auto* member = value.find(name);
    return member && member->is_string() && member->as_string() == want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text_of(data, size);
    auto state = decode_mount_state(text);
    if (!state) {
        fuzz::require_reason(state.error(), "the mount state");
        require(fdn::is_valid_utf8(state.error().text), "a refusal of the mount state is UTF-8");
        return 0;
    }
    const std::string written = serialize_mount_state(*state);
    auto again = decode_mount_state(written);
    require(again.has_value(), "a written mount state reads back");
    require(serialize_mount_state(*again) == written, "a written mount state is a fixed point");
    require(again->mounts.size() == state->mounts.size() && again->leases.size() == state->leases.size() &&
                again->snapshots.size() == state->snapshots.size(),
            "a written mount state keeps every record");

    for (const auto& m : state->mounts) {
        require(text_is(mount_to_json(m), "mountId", m.mount_id), "a mount's reply carries its id");
        const auto* first = find_mount(*state, m.mount_id);
        require(first && first->mount_id == m.mount_id && first <= &m, "a mount id finds its first mount");
    }
    const WorkspaceTime now{std::chrono::seconds(1'800'000'000)};
    for (const auto& l : state->leases) {
        const auto reply = encode_workspace_lease(l);
        require(text_is(reply, "leaseId", l.lease_id) && text_is(reply, "state", l.state), "a lease's reply carries it");
        const auto* epoch = reply.find("fencingEpoch");
        require(epoch && epoch->is_u64() && epoch->as_u64() == l.fencing_epoch, "a lease's reply carries its epoch");
        const auto* first = find_lease(*state, l.lease_id);
        require(first && first->lease_id == l.lease_id && first <= &l, "a lease id finds its first lease");
        const auto expires = parse_workspace_time(l.expires_at);
        require(lease_is_stale(l, now) == (l.state != kLeaseActive || !expires || *expires < now),
                "a lease is stale when inactive, unreadable or expired");
    }
    for (const auto& s : state->snapshots) {
        require(text_is(snapshot_to_json(s), "snapshotId", s.snapshot_id), "a snapshot's reply carries its id");
        const auto* first = find_snapshot(*state, s.snapshot_id);
        require(first && first->snapshot_id == s.snapshot_id && first <= &s, "a snapshot id finds its first");
        bool listed = false;
        for (const auto& kept : mount_snapshots(*state, s.mount_id)) listed = listed || kept.snapshot_id == s.snapshot_id;
        require(listed, "a snapshot is listed under its mount");
    }
    return 0;
}
