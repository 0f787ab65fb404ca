#include "workspace/routes.hpp"

#include "main/body_extraction.hpp"

namespace rediru {

namespace http = fdn::http;

namespace {

http::Response reply_of(const WorkspaceReply& reply) {
    return http::Response::json(static_cast<int>(reply.status), reply.body);
}

}  // namespace

http::Task<http::Response> list_workspace_mounts_route(BaseState state, http::Request&) {
    const std::string& base_root = state.host_profile->base_root;
    WorkspaceReply reply =
        co_await http::run_blocking([&] { return list_workspace_mounts(*state.mount_state, base_root); });
    co_return reply_of(reply);
}

http::Task<http::Response> create_workspace_mount_route(BaseState state, http::Request& req) {
    auto request = co_await extract_json_body<MountRequest>(req);
    if (!request) co_return http::body_rejection(request.error());
    const std::string& base_root = state.host_profile->base_root;
    WorkspaceReply reply =
        co_await http::run_blocking([&] { return post_workspace_mount(*state.mount_state, base_root, *request); });
    co_return reply_of(reply);
}

http::Task<http::Response> acquire_workspace_lease_route(BaseState state, http::Request& req) {
    const std::string mount_id(req.param("mount_id"));
    auto request = co_await extract_json_body<LeaseRequest>(req);
    if (!request) co_return http::body_rejection(request.error());
    const LeaseCapabilityScope* scope = req.extension<LeaseCapabilityScope>();
    const std::string& base_root = state.host_profile->base_root;
    WorkspaceReply reply = co_await http::run_blocking(
        [&] { return acquire_workspace_lease(*state.mount_state, base_root, mount_id, scope, *request); });
    co_return reply_of(reply);
}

http::Task<http::Response> release_workspace_lease_route(BaseState state, http::Request& req) {
    const std::string lease_id(req.param("lease_id"));
    const std::string& base_root = state.host_profile->base_root;
    WorkspaceReply reply =
        co_await http::run_blocking([&] { return release_workspace_lease(*state.mount_state, base_root, lease_id); });
    co_return reply_of(reply);
}

}  // namespace rediru
