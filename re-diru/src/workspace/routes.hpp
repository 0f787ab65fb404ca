#pragma once
// The HTTP side of the workspace authority, as the route table attaches it:
//   GET  /api/workspace/mounts                       list_workspace_mounts_route
//   POST /api/workspace/mounts                       create_workspace_mount_route
//   POST /api/workspace/mounts/:mount_id/leases      acquire_workspace_lease_route
//   POST /api/workspace/leases/:lease_id/release     release_workspace_lease_route
// Each reads its body (when it has one) as its request record, waits for the mount-state lock
// (suspended, holding no thread), then does the workspace work on the blocking pool with the lock
// held across git runs and file writes. Failures are answered in the plain error form (a request
// that finds the service stopping: 503 "the service is stopping and takes no new work"); a lease
// holder refused by the capability scope in the capability error form.
#include "foundation/http_server.hpp"
#include "workspace/context.hpp"

namespace rediru {

fdn::http::Task<fdn::http::Response> list_workspace_mounts_route(WorkspaceContext& ctx, fdn::http::Request& req);
fdn::http::Task<fdn::http::Response> create_workspace_mount_route(WorkspaceContext& ctx, fdn::http::Request& req);
// On the capability twin of this route the gate hands the handler a VerifiedCapabilityContext as
// an extension of the request; without one the request's holder is taken as sent.
fdn::http::Task<fdn::http::Response> acquire_workspace_lease_route(WorkspaceContext& ctx, fdn::http::Request& req);
fdn::http::Task<fdn::http::Response> release_workspace_lease_route(WorkspaceContext& ctx, fdn::http::Request& req);

}  // namespace rediru
