// Binding the leases of a signed request to the capability that the gate verified.
#include <algorithm>

#include "service_core/list_order.hpp"
#include "workspace/workspace.hpp"

namespace rediru {

namespace json = fdn::json;

namespace {

// A missing member and a member that is not a string both count as a mismatch. An expected empty
// text is therefore met only by a member that is present and empty, not by an absent one.
bool text_member_is(const json::Value& object, std::string_view name, std::string_view expected) {
    const json::Value* member = object.find(name);
    return member && member->is_string() && member->as_string() == expected;
}

// Active, unexpired (an expiry equal to now still holds), on the signed epoch, on the expected mount,
// of a permitted mode and held by the signed scope.
bool still_as_signed(const WorkspaceLease& lease, WorkspaceTime now, std::uint64_t signed_epoch,
                     const std::optional<std::string>& mount_id, std::span<const std::string_view> modes,
                     const VerifiedCapabilityContext& capability) {
    // A lease in the "releasing" state fails here, even when its expiry still lies ahead.
    if (lease.state != kLeaseActive) return false;
    // An expiry text that does not parse is treated like one that has passed, so a damaged record
    // grants nothing.
    auto expires = parse_workspace_time(lease.expires_at);
    if (!expires || *expires < now) return false;
    // The epochs must be equal, not merely recent enough: a capability signed for epoch 3 stops
    // matching once the lease stands at 4.
    if (lease.fencing_epoch != signed_epoch) return false;
    // Without a mount id the lease may be on any mount; the merge path always passes one.
    if (mount_id && lease.mount_id != *mount_id) return false;
    // An empty list of modes permits no lease at all.
    if (std::find(modes.begin(), modes.end(), lease.mode) == modes.end()) return false;
    return lease_holder_matches_scope(lease, capability);
}

}  // namespace

// The product and the four scope ids must all match; a holder that is not a JSON object fails
// before any member is looked up.
bool lease_holder_matches_scope(const WorkspaceLease& lease, const VerifiedCapabilityContext& capability) {
    const json::Value& holder = lease.holder;
    const capability::SignedScope& scope = capability.scope;
    return holder.is_object() && text_member_is(holder, "product", "rovoze") &&
           text_member_is(holder, "tenantId", scope.tenant_id) &&
           text_member_is(holder, "projectId", scope.project_id) && text_member_is(holder, "taskId", scope.task_id) &&
           text_member_is(holder, "workspaceId", scope.workspace_id);
}

// The id is compared before the lock is taken, so a request for another lease ends without
// touching the shared state. The lease is returned as a copy, because the pointer from find_lease
// points into the locked state. The copy shows the lease as it was under the lock and does not
// follow later changes.
fdn::http::Task<fdn::Result<WorkspaceLease>> verify_physical_lease(WorkspaceContext& ctx,
                                                                   const VerifiedCapabilityContext& capability,
                                                                   const std::string& lease_id,
                                                                   const std::optional<std::string>& mount_id,
                                                                   std::span<const std::string_view> modes) {
    if (lease_id != capability.workspace_lease_id)
        co_return fdn::fail("signed physical lease does not match the operation lease", 403,
                            "CAPABILITY_PHYSICAL_LEASE_MISMATCH");
    auto held = co_await ctx.mounts.lock();
    const WorkspaceLease* lease = find_lease(std::as_const(*held), lease_id);
    if (!lease)
        co_return fdn::fail("signed physical lease no longer exists", 410, "CAPABILITY_PHYSICAL_LEASE_GONE");
    if (!still_as_signed(*lease, ctx.clock->now(), capability.fencing_epoch, mount_id, modes, capability))
        co_return fdn::fail("physical lease state, epoch, holder, mount, or mode no longer matches signed authority",
                            403, "CAPABILITY_PHYSICAL_LEASE_INVALID");
    co_return *lease;
}

// The merge calls this before it looks its leases up, and again through signed_recheck before the
// git steps that change something, since a lease can expire or be released in between. The result
// is in signed order, whereas the merge takes its working order from the request.
fdn::http::Task<fdn::Result<std::vector<WorkspaceLease>>> verify_merge_lease_set(
    WorkspaceContext& ctx, const VerifiedCapabilityContext& capability, const std::vector<std::string>& lease_ids,
    const std::string& mount_id) {
    // The signer lists the merge's lease ids once each, in text order; a request that repeats an id
    // matches no signed set.
    const std::vector<std::string> requested = sorted_unique_texts(lease_ids);
    // The first size test catches repeats: b, a, b shrinks to a, b, and 2 differs from 3. The
    // second must come before std::equal, which reads as many signed entries as there are
    // requested ids.
    const bool same_set = requested.size() == lease_ids.size() && requested.size() == capability.leases.size() &&
                          std::equal(requested.begin(), requested.end(), capability.leases.begin(),
                                     [](const std::string& id, const capability::PhysicalLeaseAuthority& entry) {
                                         return id == entry.lease_id;
                                     });
    if (!same_set)
        co_return fdn::fail("signed physical lease set does not exactly match merge leaseIds", 403,
                            "CAPABILITY_PHYSICAL_LEASE_SET_MISMATCH");

    static constexpr std::string_view kWorktree[] = {"worktree"};
    auto held = co_await ctx.mounts.lock();
    // One lock and one reading of the clock cover the whole loop, so the leases are judged against
    // the same state and the same instant.
    const WorkspaceTime now = ctx.clock->now();
    std::vector<WorkspaceLease> leases;
    for (const auto& entry : capability.leases) {
        const WorkspaceLease* lease = find_lease(std::as_const(*held), entry.lease_id);
        if (!lease) co_return fdn::fail("a signed merge lease no longer exists", 410, "CAPABILITY_PHYSICAL_LEASE_GONE");
        // Here each lease is held to the epoch in its own signed entry, not to the capability's
        // single fencing_epoch.
        if (!still_as_signed(*lease, now, entry.fencing_epoch, mount_id, kWorktree, capability))
            co_return fdn::fail(
                "a merge lease state, epoch, holder, mount, or mode no longer matches signed authority", 403,
                "CAPABILITY_PHYSICAL_LEASE_SET_INVALID");
        leases.push_back(*lease);
    }
    co_return leases;
}

fdn::http::Task<fdn::Result<>> recheck_capability(const WorkspaceContext& ctx,
                                                  const VerifiedCapabilityContext& capability) {
    // With no re-check configured the answer is a failure, not a pass, so a merge under a
    // capability stops before its first git step.
    if (!ctx.recheck) co_return fdn::fail(
        "the capability re-check is not built into this re-diru yet", 503, "CAPABILITY_API_UNAVAILABLE");
    co_return co_await ctx.recheck->recheck_before_canonical_apply(capability);
}

}  // namespace rediru
