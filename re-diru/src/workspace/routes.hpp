#pragma once
// The HTTP side of the workspace authority, as the route table attaches it:
//   GET  /api/workspace/mounts                       list_workspace_mounts_route
//   POST /api/workspace/mounts                       create_workspace_mount_route
//   POST /api/workspace/mounts/:mount_id/leases      acquire_workspace_lease_route
//   POST /api/workspace/leases/:lease_id/release     release_workspace_lease_route
//   POST /api/workspace/mounts/:mount_id/merge       post_mount_merge
//   GET  /api/workspace/mounts/:mount_id/snapshots   get_mount_snapshots
//   GET  /api/workspace/leases/:lease_id/diff        get_lease_diff (query: base, format)
//   POST /api/workspace/leases/:lease_id/checkpoint  post_lease_checkpoint
//   POST /api/workspace/leases/:lease_id/rollback    post_lease_rollback
// Each reads its body (when it has one) as its request record, waits for the mount-state lock
// (suspended, holding no thread), then does the workspace work on the blocking pool: the mounts,
// leases and release with the lock held across git runs and file writes; the merge, checkpoint,
// diff and rollback holding it only to look their records up (and the checkpoint to record its
// result). Failures are answered in the plain error form (a request that finds the service stopping:
// 503 "the service is stopping and takes no new work"); a refusal of a capability check (a code that
// begins with "CAPABILITY_") in the capability error form.
//
// The capability twins of the lease, merge, checkpoint, diff and rollback routes are these very
// handlers behind the gate, which hands them a VerifiedCapabilityContext as an extension of the
// request; without one (the main routes) they make no capability check.
#include "foundation/http_server.hpp"
#include "workspace/context.hpp"

namespace rediru {

fdn::http::Task<fdn::http::Response> list_workspace_mounts_route(WorkspaceContext& ctx, fdn::http::Request& req);
fdn::http::Task<fdn::http::Response> create_workspace_mount_route(WorkspaceContext& ctx, fdn::http::Request& req);
// With a VerifiedCapabilityContext the holder must be the signed scope; without one the request's
// holder is taken as sent.
fdn::http::Task<fdn::http::Response> acquire_workspace_lease_route(WorkspaceContext& ctx, fdn::http::Request& req);
fdn::http::Task<fdn::http::Response> release_workspace_lease_route(WorkspaceContext& ctx, fdn::http::Request& req);
fdn::http::Task<fdn::http::Response> post_mount_merge(WorkspaceContext& ctx, fdn::http::Request& req);
fdn::http::Task<fdn::http::Response> get_mount_snapshots(WorkspaceContext& ctx, fdn::http::Request& req);
fdn::http::Task<fdn::http::Response> get_lease_diff(WorkspaceContext& ctx, fdn::http::Request& req);
fdn::http::Task<fdn::http::Response> post_lease_checkpoint(WorkspaceContext& ctx, fdn::http::Request& req);
fdn::http::Task<fdn::http::Response> post_lease_rollback(WorkspaceContext& ctx, fdn::http::Request& req);

}  // namespace rediru
