#pragma once
// The service's state as start-up assembles it: the host profile, then each subsystem's own
// context. Nothing here ends the process; the entry turns a failure into its exit code.
#include <cstdint>
#include <memory>
#include <string_view>

#include "catalog/change_lock.hpp"
#include "catalog/context.hpp"
#include "foundation/error.hpp"
#include "foundation/fs.hpp"
#include "identity/routes.hpp"
#include "main/host_profile.hpp"
#include "main/pages.hpp"
#include "agent_runtime/agent_runtime.hpp"
#include "rovoze_capability/gate/capability_api.hpp"
#include "rovoze_capability/state/authority.hpp"
#include "runs/context.hpp"
#include "service_core/clock.hpp"
#include "service_core/environment.hpp"
#include "service_core/outbound_client.hpp"
#include "workspace/context.hpp"

namespace rediru {

// Codes of the start-up failures, by the exit code the entry ends with. The error's text is the
// whole line written to standard error.
inline constexpr std::string_view kStartupConfigInvalid = "STARTUP_CONFIG_INVALID";                   // 2
inline constexpr std::string_view kWorkspaceAuthorityUnavailable = "WORKSPACE_AUTHORITY_UNAVAILABLE";  // 78
inline constexpr std::string_view kStateFolderInTheWay = "STATE_FOLDER_IN_THE_WAY";                    // 101

// How the service reads the world: the process's environment, the system clock and the system's
// git in the program; tests may pass their own.
struct ServiceSeams {
    std::shared_ptr<const Environment> environment;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<const GitRunner> git;
    // The process id that run ids carry; 0: this process's own.
    std::uint32_t process_id = 0;
};
ServiceSeams system_seams();

// The folder of spooled request bodies below the state root; every start empties it.
inline constexpr std::string_view kRequestBodyFolder = "state/request-bodies";

struct ServiceParts {
    // The state root's lock, first so that it goes last: held while anything below may still write there.
    fdn::FileLock state_lock;
    std::shared_ptr<const HostProfile> host_profile;
    std::shared_ptr<const OutboundClient> http_client;   // 5 s per request
    std::shared_ptr<const OutboundClient> probe_client;  // 1.2 s per request, for short probes
    std::uint16_t port = 0;
    // Where the server spools request bodies: kRequestBodyFolder below the state root, reached from
    // it without following links (empty: the system's temporary folder).
    std::string request_body_root;
    std::shared_ptr<const PageContext> pages;
    std::shared_ptr<const IdentityContext> identity;
    std::shared_ptr<WorkspaceContext> workspace;
    std::shared_ptr<CatalogContext> catalog;
    std::shared_ptr<RunsContext> runs;  // with the table of supervised runs
    std::shared_ptr<const capability::CapabilityAuthority> capability;
    // The authority with the clock the capability API reads.
    std::shared_ptr<const capability::CapabilityApiContext> capability_api;
    // The agent runtime bridge with its facade settings, read after the authority is loaded.
    std::shared_ptr<const capability::AgentRuntimeContext> agent_runtime;
};

// The start-up sequence up to the router: host profile (an invalid one: kStartupConfigInvalid),
// outbound clients, port, then the `state` folder under the state root (something there that is no
// folder, a link that leads nowhere included: kStateFolderInTheWay, left as it is), then the state
// root's lock (held by another process, or not to be taken: kStateRootInUse), then the
// workspace authority's state loaded and swept (a
// relative LW_BASE_STATE_ROOT: kStartupConfigInvalid; any other failure:
// kWorkspaceAuthorityUnavailable), then the capability authority (whose faults only leave it
// unconfigured), and the runs with their table and runner thread.
fdn::Result<ServiceParts> assemble_service(const ServiceSeams& seams);

}  // namespace rediru
