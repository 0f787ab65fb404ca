/*
 * Turns HTTP requests into calls on the workspace operations, and their results into JSON replies.
 * A handler that takes a body or a query reads it first and answers a bad one at once, before any
 * workspace work. It then either runs the operation inside run_locked on the live mount state, or
 * awaits a coroutine that is given the context and does its own locking. Results go through
 * reply_of, which encodes a success as 200 and leaves failures to failure_reply; the snapshot
 * listing, a lookup with no failure result, builds its reply directly.
 */
#include "workspace/routes.hpp"

#include "service_core/query.hpp"
#include "service_core/replies.hpp"
#include "service_core/route.hpp"
#include "workspace/lease_steps.hpp"
#include "workspace/workspace.hpp"

namespace rediru {

namespace http = fdn::http;
namespace json = fdn::json;

namespace {

json::Value ok_reply() { return json::Value::object().set("ok", true); }

// Both outcomes of a registration are answered with 200, so existing is what a client has to tell
// them apart.
json::Value mount_reply(const MountRegistration& registration) {
    json::Value body = ok_reply();
    body.set("existing", registration.existing);
    body.set("mount", mount_to_json(registration.mount));
    return body;
}

json::Value listing_reply(const MountListing& listing) {
    json::Value leases = json::Value::array();
    for (const auto& listed : listing.leases) {
        json::Value entry = encode_workspace_lease(listed.lease);
        // Added on top of the lease's own encoding, and left out altogether, not sent as null,
        // when there is no digest.
        if (listed.execution_root_digest) entry.set("executionRootDigest", *listed.execution_root_digest);
        leases.push(std::move(entry));
    }
    json::Value mounts = json::Value::array();
    for (const auto& mount : listing.mounts) mounts.push(mount_to_json(mount));
    json::Value body = ok_reply();
    body.set("leases", std::move(leases));
    body.set("mounts", std::move(mounts));
    return body;
}

// A capability check's refusal in the capability error form, every other failure in the plain one.
http::Response failure_reply(const fdn::Error& error) {
    // Decided by the error's code, not its message: an operation that wants the capability form
    // must set a code with this prefix.
    if (error.code.starts_with("CAPABILITY_")) return capability_error_reply(error);
    return error_reply(error);
}

// The encoder runs only on success, so it may use the value without a test. A success is 200
// whatever the value says, which is why a merge conflict also arrives as 200.
template <class T, class Encode>
http::Response reply_of(const fdn::Result<T>& result, Encode encode) {
    if (!result) return failure_reply(result.error());
    return http::Response::json(200, encode(*result));
}

json::Value texts_array(const std::vector<std::string>& texts) {
    json::Value array = json::Value::array();
    for (const auto& t : texts) array.push(t);
    return array;
}

// A conflict is a successful result at the HTTP level, so clients must look at ok and not at the
// status. The conflict and revision members are written even when there is nothing to report, with
// a default-built value, so the reply's shape stays the same.
json::Value merge_reply(const MergeOutcome& outcome) {
    json::Value conflict;
    if (outcome.conflict)
        conflict = json::Value::object()
                       .set("branch", outcome.conflict->branch)
                       .set("files", texts_array(outcome.conflict->files))
                       .set("leaseId", outcome.conflict->lease_id);
    return json::Value::object()
        .set("conflict", std::move(conflict))
        .set("integrationBranch", outcome.integration_branch)
        .set("integrationWorktree", outcome.integration_worktree)
        .set("merged", texts_array(outcome.merged))
        .set("note", kMergeNote)
        .set("ok", !outcome.conflict)
        .set("revision", outcome.revision ? json::Value(*outcome.revision) : json::Value());
}

struct DiffQuery {
    std::optional<std::string> base;
    std::optional<std::string> format;
};
// Binds each query name to the DiffQuery member it fills; a new parameter needs a field and a row
// here.
inline constexpr std::array kDiffQuery = {query_member<&DiffQuery::base>("base"),
                                          query_member<&DiffQuery::format>("format")};

// An empty file list is what makes clean true; the patch text plays no part in it.
json::Value diff_reply(const std::string& lease_id, const LeaseDiff& diff) {
    json::Value files = json::Value::array();
    for (const auto& entry : diff.files) files.push(entry);
    json::Value body = ok_reply()
                           .set("base", diff.base)
                           .set("clean", diff.files.empty())
                           .set("files", std::move(files))
                           .set("leaseId", lease_id);
    // The two members travel together: patchTruncated is sent only beside a patch, so its absence
    // means that no patch was returned, not that one was complete.
    if (diff.patch) body.set("patch", *diff.patch).set("patchTruncated", diff.patch_truncated);
    return body;
}

}  // namespace

http::Task<http::Response> list_workspace_mounts_route(WorkspaceContext& ctx, http::Request&) {
    // The lambda captures by reference, which holds because the coroutine's frame keeps its
    // parameters and locals alive while it is suspended here. The other handlers rely on the same.
    auto listing = co_await ctx.mounts.run_locked([&](MountState& live) { return list_workspace_mounts(ctx, live); });
    co_return reply_of(listing, listing_reply);
}

http::Task<http::Response> create_workspace_mount_route(WorkspaceContext& ctx, http::Request& req) {
    auto request = co_await read_body(req, kMountRequest);
    if (!request) co_return http::body_rejection(request.error());
    auto registered = co_await ctx.mounts.run_locked(
        [&](MountState& live) { return register_workspace_mount(ctx, live, *request); });
    co_return reply_of(registered, mount_reply);
}

http::Task<http::Response> acquire_workspace_lease_route(WorkspaceContext& ctx, http::Request& req) {
    // An own copy in the coroutine's frame, which stays valid across the suspensions below.
    const std::string mount_id(req.param("mount_id"));
    auto request = co_await read_body(req, kLeaseRequest);
    if (!request) co_return http::body_rejection(request.error());
    // Settled before the lock is requested, so a refused holder never waits for the mount state.
    // The refusal takes the capability form directly, whatever its code.
    auto holder = resolve_lease_holder(req.extension<VerifiedCapabilityContext>(), request->holder);
    if (!holder) co_return capability_error_reply(holder.error());
    // Moves the holder out, so the lambda is good for a single run.
    auto lease = co_await ctx.mounts.run_locked(
        [&](MountState& live) { return acquire_workspace_lease(ctx, live, mount_id, std::move(*holder), *request); });
    co_return reply_of(lease, [](const WorkspaceLease& l) { return ok_reply().set("lease", encode_workspace_lease(l)); });
}

// release_lease returns the lease as it was before the release, with its old state, so only the id
// goes into the reply. An unknown id comes back as its 404.
http::Task<http::Response> release_workspace_lease_route(WorkspaceContext& ctx, http::Request& req) {
    const std::string lease_id(req.param("lease_id"));
    auto released = co_await ctx.mounts.run_locked([&](MountState& live) { return release_lease(ctx, live, lease_id); });
    co_return reply_of(released, [](const WorkspaceLease& l) { return ok_reply().set("released", l.lease_id); });
}

http::Task<http::Response> post_mount_merge(WorkspaceContext& ctx, http::Request& req) {
    const std::string mount_id(req.param("mount_id"));
    auto request = co_await read_body(req, kMergeRequest);
    if (!request) co_return http::body_rejection(request.error());
    auto merged = co_await merge_worktree_leases(ctx, mount_id, request->leaseIds,
                                                 req.extension<VerifiedCapabilityContext>());
    co_return reply_of(merged, merge_reply);
}

// The JSON is built inside the lookup, so nothing outside it refers to the live records.
http::Task<http::Response> get_mount_snapshots(WorkspaceContext& ctx, http::Request& req) {
    const std::string mount_id(req.param("mount_id"));
    auto snapshots = co_await look_up_locked(ctx.mounts, [&](const MountState& live) {
        json::Value listed = json::Value::array();
        for (const auto& snapshot : mount_snapshots(live, mount_id)) listed.push(snapshot_to_json(snapshot));
        return listed;
    });
    // Taken before snapshots is moved into the reply.
    const std::uint64_t count = snapshots.as_array().size();
    co_return http::Response::json(
        200, ok_reply().set("count", count).set("mountId", mount_id).set("snapshots", std::move(snapshots)));
}

http::Task<http::Response> get_lease_diff(WorkspaceContext& ctx, http::Request& req) {
    const std::string lease_id(req.param("lease_id"));
    auto query = read_query(req.query, kDiffQuery);
    if (!query) co_return http::body_rejection(query.error());
    // Comparing the optional with a literal covers the absent case: no format, or one such as
    // "Patch", compares unequal and means no patch, not an error.
    auto diff = co_await diff_lease(ctx, lease_id, query->base, query->format == "patch",
                                    req.extension<VerifiedCapabilityContext>());
    co_return reply_of(diff, [&](const LeaseDiff& d) { return diff_reply(lease_id, d); });
}

http::Task<http::Response> post_lease_checkpoint(WorkspaceContext& ctx, http::Request& req) {
    const std::string lease_id(req.param("lease_id"));
    auto request = co_await read_body(req, kCheckpointRequest);
    if (!request) co_return http::body_rejection(request.error());
    auto done = co_await checkpoint_lease(ctx, lease_id, request->graphCheckpointId,
                                          req.extension<VerifiedCapabilityContext>());
    // The reply uses lease_id from the path, captured by reference; reply_of calls the encoder
    // before the handler returns.
    co_return reply_of(done, [&](const CheckpointOutcome& c) {
        return ok_reply()
            .set("checkpoint", c.checkpoint)
            .set("leaseId", lease_id)
            .set("snapshot", snapshot_to_json(c.snapshot));
    });
}

// Without toRevision, rollback_lease falls back to the workspaceRevision in the lease's
// checkpoint, and restoredTo shows which revision was used. It is the text handed to git, not a
// resolved id: a toRevision of "HEAD~1" comes back as "HEAD~1".
http::Task<http::Response> post_lease_rollback(WorkspaceContext& ctx, http::Request& req) {
    const std::string lease_id(req.param("lease_id"));
    auto request = co_await read_body(req, kRollbackRequest);
    if (!request) co_return http::body_rejection(request.error());
    auto restored = co_await rollback_lease(ctx, lease_id, request->toRevision,
                                            req.extension<VerifiedCapabilityContext>());
    co_return reply_of(restored, [&](const std::string& revision) {
        return ok_reply().set("leaseId", lease_id).set("restoredTo", revision);
    });
}

}  // namespace rediru
