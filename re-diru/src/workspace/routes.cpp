#include "workspace/routes.hpp"

#include "service_core/replies.hpp"
#include "service_core/route.hpp"
#include "workspace/workspace.hpp"

namespace rediru {

namespace http = fdn::http;
namespace json = fdn::json;

namespace {

json::Value ok_reply() { return json::Value::object().set("ok", true); }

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

template <class T, class Encode>
http::Response reply_of(const fdn::Result<T>& result, Encode encode) {
    if (!result) return error_reply(result.error());
    return http::Response::json(200, encode(*result));
}

}  // namespace

http::Task<http::Response> list_workspace_mounts_route(WorkspaceContext& ctx, http::Request&) {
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
    const std::string mount_id(req.param("mount_id"));
    auto request = co_await read_body(req, kLeaseRequest);
    if (!request) co_return http::body_rejection(request.error());
    auto holder = resolve_lease_holder(req.extension<VerifiedCapabilityContext>(), request->holder);
    if (!holder) co_return capability_error_reply(holder.error());
    auto lease = co_await ctx.mounts.run_locked(
        [&](MountState& live) { return acquire_workspace_lease(ctx, live, mount_id, std::move(*holder), *request); });
    co_return reply_of(lease, [](const WorkspaceLease& l) { return ok_reply().set("lease", encode_workspace_lease(l)); });
}

http::Task<http::Response> release_workspace_lease_route(WorkspaceContext& ctx, http::Request& req) {
    const std::string lease_id(req.param("lease_id"));
    auto released = co_await ctx.mounts.run_locked([&](MountState& live) { return release_lease(ctx, live, lease_id); });
    co_return reply_of(released, [](const WorkspaceLease& l) { return ok_reply().set("released", l.lease_id); });
}

}  // namespace rediru
