#pragma once
// The service supervisor: starts a pack's local service, records what it started, reports and stops
// it. A pack service belongs to this shell exactly when the table holds an entry for its pack; the
// shell never stops anything else.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "packs/install_outcome.hpp"
#include "packs/pack_folders.hpp"
#include "platform/environment.hpp"
#include "records/installation.hpp"
#include "supervisor/service_process.hpp"
#include "supervisor/supervisor_table.hpp"

namespace lwcore {

// What the supervisor works with: the installation it starts services from, its table of the
// processes it started (read and changed only under the table's mutex, never held while waiting),
// the shell's environment, which every service inherits, the pack store's claims of the pack
// folders, which its starts and upgrades share with the shell's installs, and the shell's jobs, in
// which every service starts.
struct SupervisorContext {
    const Installation& installation;
    std::mutex& table_mutex;
    SupervisorTable& table;
    platform::Environment environment;
    PackClaims& pack_claims;
    ServiceJobs& jobs;
};

// The supervisor's part of the shell: the installation it starts services from, the shell's
// environment, its table with the table's mutex, the pack store's claims and the shell's jobs. Made
// once per shell; the shell's services own it for the life of the shell, and the commands bound to it
// and the shell's exit reach it through context().
struct SupervisorState {
    SupervisorState(std::shared_ptr<const Installation> installation, platform::Environment environment)
        : installation(std::move(installation)), environment(std::move(environment)) {}
    SupervisorState(const SupervisorState&) = delete;
    SupervisorState& operator=(const SupervisorState&) = delete;

    const std::shared_ptr<const Installation> installation;
    const platform::Environment environment;
    std::mutex table_mutex;
    SupervisorTable table;
    // The pack store's claims: one set for the whole shell.
    PackClaims pack_claims;
    // The job host and starter of every process the shell starts; the worker's program runs in them
    // too, so they are shared beyond the supervisor.
    const std::shared_ptr<ServiceJobs> jobs = std::make_shared<ServiceJobs>();

    SupervisorContext context() { return {*installation, table_mutex, table, environment, pack_claims, *jobs}; }
};

enum class LaunchOutcome {
    // Started by this call and healthy.
    Spawned,
    AlreadyOurs,
    // The port was already served by a process this shell did not start: attached read-only.
    AdoptedForeign,
};

// The outcome as replies name it: "spawned", "already_ours", "adopted_foreign".
std::string_view outcome_name(LaunchOutcome outcome);

struct PackLaunch {
    std::uint16_t port = 0;
    LaunchOutcome outcome = LaunchOutcome::Spawned;
};

inline constexpr std::string_view kSessionBrokerOrigin = "http://127.0.0.1:3512";

// Starts the pack's service unless it runs already and waits (up to 90 s) for its health check; no
// window. `dir` is the workspace folder a workbench opens, passed after the pack's `dirArg`.
fdn::Result<PackLaunch> launch_pack_service(const SupervisorContext& context, std::string_view pack_id,
                                            const std::optional<std::string>& dir = std::nullopt);

// The folder a workbench switched to, recorded on its backend's entry when the table holds one for
// `pack_id` on `port`; none clears it. True when an entry was changed. Takes the table's mutex briefly.
bool record_service_workspace(const SupervisorContext& context, std::string_view pack_id, std::uint16_t port,
                              std::optional<std::string> dir);

bool is_supervised(const SupervisorContext& context, std::string_view pack_id);

// Takes the pack's entry out and stops its process tree; true when there was no entry.
bool take_supervised_process(const SupervisorContext& context, std::string_view pack_id);
// The same in two steps, for a caller that must not wait for the stop where it takes the entry: the
// entry out of the table (a short hold of the table's mutex), and the stop of its process tree (which
// may take the stop's grace time).
std::optional<SupervisedService> take_supervised_entry(const SupervisorContext& context, std::string_view pack_id);
void stop_supervised_entry(const SupervisorContext& context, SupervisedService& entry);

// Stops this shell's service of the pack before its tree is replaced (and says with which folder it
// ran). Fails only with "unknown pack: <id>".
fdn::Result<ReleaseResult> release_pack_processes(const SupervisorContext& context, std::string_view pack_id);

// Works of the desktop commands.
// stop_pack: {"ok":true,"stopped":bool}; refuses a healthy service this shell did not start.
fdn::Result<fdn::json::Value> stop_pack(const SupervisorContext& context, const std::string& pack_id);
// service_status: one status object per manifest pack that has a service, in manifest order.
fdn::Result<fdn::json::Value> collect_service_status(const SupervisorContext& context);

// The shell is ending: every recorded service tree is stopped and the table left empty, then the
// pending-upgrade pass runs. Never fails.
void stop_services_on_shell_exit(const SupervisorContext& context);

}  // namespace lwcore
