#include "main/assembly.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <filesystem>

#include "catalog/catalog_scan.hpp"
#include "catalog/change_journal.hpp"
#include "catalog/change_lock.hpp"
#include "catalog/install.hpp"
#include "foundation/http_server.hpp"
#include "main/state_lock.hpp"
#include "runs/left_runs.hpp"
#include "service_core/os_error.hpp"
#include "service_core/paths.hpp"
#include "service_core/support_readers.hpp"
#include "workspace/workspace.hpp"

namespace rediru {

using namespace std::chrono_literals;

namespace {

// `state` under the state root holds every file the service keeps (made with the folders above it when
// missing; a link to a folder is followed). Anything else in its place, or in the place of the nearest
// folder above it that is there (the state root itself, say, a link that leads nowhere), would fail each
// subsystem in turn with a text of its own: the start stops at once and names what is in the way,
// which stays as it is.
fdn::Result<> check_state_folder(const std::string& root) {
    const std::string state = (std::filesystem::path(root) / "state").native();
    std::filesystem::path at = state;
    struct stat own {}, followed {};
    while (::lstat(at.c_str(), &own) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return {};
        std::filesystem::path up = at.parent_path();
        if (up.empty() || up == at) return {};
        at = std::move(up);
    }
    auto in_the_way = [&](const std::string& what) {
        return fdn::fail(fdn::Error("re-diru: fatal: state: cannot keep files in " + path_text(state) + ": " + what +
                                        " is in the way at " + path_text(at.native()) + "; it was left as it is",
                                    0, std::string(kStateFolderInTheWay)));
    };
    if (::stat(at.c_str(), &followed) == 0) {
        if (S_ISDIR(followed.st_mode)) return {};
        if (S_ISLNK(own.st_mode)) return in_the_way("a link to something that is not a folder");
        return in_the_way(S_ISREG(own.st_mode) ? "a regular file" : "something that is not a folder");
    }
    const int error = errno;
    if (S_ISLNK(own.st_mode) && (error == ENOENT || error == ELOOP)) return in_the_way("a link that leads nowhere");
    return in_the_way("something it cannot reach (" + os_error_text(error) + ")");
}

}  // namespace

ServiceSeams system_seams() {
    auto env = process_environment();
    return {env, system_clock(), system_git(env), static_cast<std::uint32_t>(::getpid())};
}

fdn::Result<ServiceParts> assemble_service(const ServiceSeams& seams) {
    ServiceParts parts;
    auto profile = load_host_profile(*seams.environment);
    if (!profile)
        return fdn::fail(
            fdn::Error::context("FATAL", std::move(profile.error())).with_status(0, std::string(kStartupConfigInvalid)));
    parts.host_profile = std::make_shared<const HostProfile>(std::move(*profile));
    parts.http_client = std::make_shared<const OutboundClient>(OutboundClient{5000ms});
    parts.probe_client = std::make_shared<const OutboundClient>(OutboundClient{1200ms});
    parts.port = port_from_text(seams.environment->text("LW_BASE_PORT"));
    const std::string& base_root = parts.host_profile->base_root;
    parts.pages = std::make_shared<const PageContext>(PageContext{base_root, seams.environment});
    parts.identity = std::make_shared<const IdentityContext>(IdentityContext{seams.environment});

    auto workspace = std::make_shared<WorkspaceContext>();
    workspace->base_root = base_root;
    workspace->environment = seams.environment;
    workspace->clock = seams.clock;
    workspace->git = seams.git;
    workspace->recheck = capability::unavailable_recheck();
    // A root the service cannot use (a relative one) is reported by the workspace authority.
    const auto root = state_root(*seams.environment, base_root);
    if (root) {
        TRY(check_state_folder(*root));
        // A state root has one re-diru: a second start on it stops here, before it reads, repairs or
        // empties anything there (the staged uploads, the request bodies, a half-made catalog change
        // and the runs of the one that serves).
        parts.state_lock = TRY(lock_state_root(*root));
    }
    auto loaded = load_workspace_authority(*workspace);
    if (!loaded) {
        if (loaded.error().code == kStateRootNotAbsolute)
            return fdn::fail(
                fdn::Error::context("FATAL", std::move(loaded.error())).with_status(0, std::string(kStartupConfigInvalid)));
        return fdn::fail(fdn::Error::context("re-diru refuses to start with unavailable workspace authority",
                                             std::move(loaded.error()))
                             .with_status(0, std::string(kWorkspaceAuthorityUnavailable)));
    }
    // The workspace authority has checked the state root by now.
    if (root) parts.request_body_root = *root;
    parts.workspace = std::move(workspace);

    // An eighth of the open-file limit (raised by now) for the programs the service starts.
    const auto child_descriptors = ChildDescriptors::make(fdn::http::share_of_file_limit(1));

    auto catalog = std::make_shared<CatalogContext>();
    catalog->agent_apps_root = parts.host_profile->lw_agent_apps_root;
    catalog->projects_root = parts.host_profile->lw_projects_root;
    catalog->tessery_root = parts.host_profile->tessery_root;
    catalog->service_registry_path = parts.host_profile->service_registry_path;
    catalog->base_root = base_root;
    catalog->runtime_manager_base = parts.host_profile->runtime_manager_base;
    catalog->tessery_base = parts.host_profile->tessery_base;
    catalog->environment = seams.environment;
    catalog->clock = seams.clock;
    catalog->http_client = parts.http_client;
    catalog->probe_client = parts.probe_client;
    catalog->own_port = parts.port;
    catalog->child_descriptors = child_descriptors;
    catalog->turns = !seams.environment->text("LW_BENCH_CATALOG_NO_TURNS").has_value();
    // What a killed process left of a catalog change is dealt with before anything reads the catalog,
    // holding the lock of catalog changes that every re-diru on this agent-apps root takes; what
    // cannot be settled now (or while another re-diru is amid a change) is left for the next catalog
    // change, which deals with it first. What installs that ended had staged then goes, and only that.
    if (const auto changes = try_lock_catalog_changes(catalog->agent_apps_root))
        (void)settle_left_changes(catalog->agent_apps_root);
    clear_left_uploads(catalog->agent_apps_root);
    parts.catalog = std::move(catalog);

    auto runs = std::make_shared<RunsContext>();
    runs->agent_apps_root = parts.host_profile->lw_agent_apps_root;
    runs->tessery_root = parts.host_profile->tessery_root;
    runs->base_root = base_root;
    runs->service_registry_path = parts.host_profile->service_registry_path;
    runs->runtime_token_ref = parts.host_profile->rovoze_runtime_token_ref;
    runs->environment = seams.environment;
    runs->clock = seams.clock;
    runs->process_id = seams.process_id != 0 ? seams.process_id : static_cast<std::uint32_t>(::getpid());
    runs->find_app = [root = parts.host_profile->lw_agent_apps_root](
                         std::string_view app_id) -> fdn::Result<std::optional<RunApp>> {
        auto found = TRY(look_up_zuzod_app(root, app_id));
        if (!found) return std::optional<RunApp>();
        return std::optional(RunApp{std::move(found->category), std::move(found->bundle)});
    };
    runs->workspace = parts.workspace;
    runs->child_descriptors = child_descriptors;
    // Runners and everything they start end with re-diru however it ends; what a re-diru that was
    // killed left is ended here, before serving.
    const std::string records = TRY_CTX(run_job_records_dir(*runs), "cannot supervise runs");
    auto form = seams.environment->raw("LW_JOB_FORM");
    fdn::JobHostOptions job_options;
    job_options.owner_name = "re-diru";
    job_options.records_dir = records;
    job_options.use_cgroup = !(form && *form == "marks");
    auto jobs = TRY_CTX(fdn::JobHost::open(std::move(job_options)), "cannot supervise runs");
    close_left_runs(*runs, jobs->left_records());
    runs->runner_starter.use_jobs(std::move(jobs));
    parts.runs = std::move(runs);
    parts.capability = std::make_shared<const capability::CapabilityAuthority>(
        capability::load_capability_authority(*seams.environment, base_root));
    parts.capability_api = std::make_shared<const capability::CapabilityApiContext>(
        capability::CapabilityApiContext{parts.capability, seams.clock});
    // Guarded workspace handlers re-check against the loaded authority from here on.
    parts.workspace->recheck = capability::authority_recheck(parts.capability_api);

    const HostProfile& host = *parts.host_profile;
    auto agent_runtime = std::make_shared<capability::AgentRuntimeContext>();
    agent_runtime->api = parts.capability_api;
    agent_runtime->facade = std::make_shared<const capability::RuntimeFacadeConfig>(capability::load_runtime_facade_config(
        {host.rovoze_runtime_tessery_base, host.rovoze_runtime_token_ref, host.rovoze_runtime_secret_root},
        *seams.environment, home_dir(*seams.environment)));
    agent_runtime->workspace = parts.workspace;
    agent_runtime->recheck = parts.workspace->recheck;
    agent_runtime->own_port = parts.port;
    parts.agent_runtime = std::move(agent_runtime);
    return parts;
}

}  // namespace rediru
