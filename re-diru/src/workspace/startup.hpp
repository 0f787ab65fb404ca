#pragma once
// The workspace authority's part in the service's start-up: load_mount_state, then
// sweep_expired_leases on the loaded state; the service refuses to start (exit code 78) when either
// fails. Both, and the SharedMountState the service keeps, come from the workspace headers.
#include "workspace/state_file.hpp"
#include "workspace/workspace.hpp"
