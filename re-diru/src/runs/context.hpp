#pragma once
// What the runs subsystem works with: the host profile's folders, the seams it reads the world
// through, the table of supervised runs, the thread that starts runners, and what it asks of its
// neighbours. Start-up builds one and the run routes share it.
//
// The app lookup belongs to the catalog, which itself sits above the runs (it counts run folders),
// so the entry hands it in as a function. The workspace lease functions are called directly: the
// workspace sits below the runs and knows nothing of them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "runs/runner.hpp"
#include "runs/supervised_run.hpp"
#include "service_core/child_descriptors.hpp"
#include "service_core/clock.hpp"
#include "service_core/environment.hpp"

namespace rediru {

struct WorkspaceContext;

// An installed app as the catalog finds it.
struct RunApp {
    std::string category;
    std::filesystem::path bundle;  // <lwAgentAppsRoot>/<category>/<appId>/app.zuzod
};
// Nothing when the catalog has no such app or its bundle is missing; a failure (503 with the cause)
// when the catalog could not be read for want of descriptors or memory, which says nothing of the
// app. Blocks (reads the catalog).
using FindRunApp = std::function<fdn::Result<std::optional<RunApp>>(std::string_view app_id)>;

struct RunsContext : std::enable_shared_from_this<RunsContext> {
    std::string agent_apps_root;  // lwAgentAppsRoot
    std::string tessery_root;     // tesseryRoot, handed to the runner
    std::string base_root;        // baseRoot: the runner script lies under it
    std::string service_registry_path;  // serviceRegistryPath as configured (may be empty)
    // The variable the runner never gets: it holds the agent runtime's bearer token, which would
    // let app code drive that runtime past the capability gate (the host profile's
    // rovozeRuntimeTokenRef).
    std::string runtime_token_ref;
    std::shared_ptr<const Environment> environment;  // LW_BASE_NODE and the runner's environment
    std::shared_ptr<const Clock> clock;              // run ids and the time stamps in run files
    std::uint32_t process_id = 0;                    // the service's, as run ids carry it

    FindRunApp find_app;
    std::shared_ptr<WorkspaceContext> workspace;

    SupervisedRuns supervised_runs;
    RunnerStarter runner_starter;
    // What runners may hold of the descriptors, shared with the other programs the service starts.
    std::shared_ptr<ChildDescriptors> child_descriptors;
    // How long a cancel waits for the run's supervisor to finish with it before answering 202.
    std::chrono::milliseconds cancel_deadline{8000};
};

}  // namespace rediru
