#pragma once
// The host profile: where the local Tessery installation, the agent-apps catalog, the user's
// projects and the service registry live, which local services the base service talks to, and the
// service's own root folder. Read once at start-up, never changed afterwards.
#include <string>

#include "foundation/error.hpp"
#include "service_core/environment.hpp"

namespace rediru {

// Twelve texts in this declared order (the order of the JSON array form and of the reader's texts).
// The initial values are those a profile file gets for members it leaves out.
struct HostProfile {
    std::string tessery_root;                                                 // tesseryRoot (required)
    std::string lw_agent_apps_root;                                           // lwAgentAppsRoot (required)
    std::string runtime_manager_base = "http://127.0.0.1:3197";               // runtimeManagerBase
    std::string tessery_base = "http://127.0.0.1:4310";                       // tesseryBase
    std::string rovoze_runtime_tessery_base = "http://127.0.0.1:4310";        // rovozeRuntimeTesseryBase
    std::string rovoze_runtime_secret_root;                                   // rovozeRuntimeSecretRoot
    std::string rovoze_runtime_token_ref = "LW_ROVOZE_RUNTIME_TOKEN";         // rovozeRuntimeTokenRef
    std::string rovoze_runtime_device_id;                                     // rovozeRuntimeDeviceId
    std::string rovoze_runtime_worker_node_id;                                // rovozeRuntimeWorkerNodeId
    std::string base_root;                                                    // baseRoot
    std::string lw_projects_root;                                             // lwProjectsRoot
    std::string service_registry_path;                                        // serviceRegistryPath
};

std::string default_runtime_manager_base();
std::string default_runtime_token_ref();

// Loads the profile: LW_BASE_HOST_PROFILE, then <base root>/config/host-profile.json, the first one
// that reads as UTF-8 text; built-in values when neither does; then the six environment overrides.
// A file that is read but is not a host profile fails with
// "host profile <path> is invalid JSON for HostProfile: <reason>".
fdn::Result<HostProfile> load_host_profile(const Environment& env);

}  // namespace rediru
