// The supervisor table: who belongs to this shell, stopping what does, and the status of every
// pack service.
#include "supervisor/supervisor.hpp"

#include <string>
#include <vector>

#include "packs/pack_recovery.hpp"
#include "shell_log/shell_log.hpp"
#include "supervisor/health_probe.hpp"
#include "supervisor/service_process.hpp"

namespace lwcore {

namespace {


// The pointer leads into the installation's manifest, so it is good only as long as that manifest
// stays unchanged; null means no pack has the id.
const PackSpec* find_pack(const SupervisorContext& context, std::string_view id) {
    for (const auto& p : context.installation.manifest.packs)
        if (p.id == id) return &p;
    return nullptr;
}

// Lookup, move and erase share one hold of the mutex, so when two callers go for the same pack
// only one gets the entry and the other gets nullopt. Stopping is left to the caller, after the
// lock is gone.
std::optional<SupervisedService> take_entry(const SupervisorContext& context, std::string_view pack_id) {
    std::lock_guard lock(context.table_mutex);
    auto it = context.table.services.find(std::string(pack_id));
    if (it == context.table.services.end()) return std::nullopt;
    // Must come before the erase, which destroys the map's node and whatever process handle is
    // still in it.
    std::optional<SupervisedService> taken(std::move(it->second));
    context.table.services.erase(it);
    return taken;
}

void stop_entry(const SupervisorContext& context, SupervisedService& entry) {
    stop_service_tree(entry.process, scaled_wait(kStopGrace, context.environment));
}

}  // namespace

std::string_view outcome_name(LaunchOutcome outcome) {
    switch (outcome) {
        case LaunchOutcome::Spawned: return "spawned";
        case LaunchOutcome::AlreadyOurs: return "already_ours";
        case LaunchOutcome::AdoptedForeign: return "adopted_foreign";
    }
    return "spawned";
}

bool record_service_workspace(const SupervisorContext& context, std::string_view pack_id, std::uint16_t port,
                              std::optional<std::string> dir) {
    std::lock_guard lock(context.table_mutex);
    auto it = context.table.services.find(std::string(pack_id));
    // The port tells one run of the service from another: with an entry on port 4000, a report for
    // port 4001 changes nothing and returns false.
    if (it == context.table.services.end() || it->second.port != port) return false;
    it->second.dir = std::move(dir);
    return true;
}

// Tells only that an entry exists, not that its process still lives: a service that crashed counts
// until its entry is taken. The answer may be outdated once the lock is released.
bool is_supervised(const SupervisorContext& context, std::string_view pack_id) {
    std::lock_guard lock(context.table_mutex);
    return context.table.services.contains(std::string(pack_id));
}

// The entry leaves the table before the stop begins, so during the grace time is_supervised
// already says false while the process may still hold its port.
bool take_supervised_process(const SupervisorContext& context, std::string_view pack_id) {
    auto entry = take_entry(context, pack_id);
    if (!entry) return true;
    stop_entry(context, *entry);
    return false;
}

std::optional<SupervisedService> take_supervised_entry(const SupervisorContext& context, std::string_view pack_id) {
    return take_entry(context, pack_id);
}

void stop_supervised_entry(const SupervisorContext& context, SupervisedService& entry) { stop_entry(context, entry); }

fdn::Result<ReleaseResult> release_pack_processes(const SupervisorContext& context, std::string_view pack_id) {
    // Checked first so that a wrong id is an error, while a known pack with nothing running gives
    // a default ReleaseResult.
    if (!find_pack(context, pack_id)) return fdn::fail("unknown pack: " + std::string(pack_id));
    auto entry = take_entry(context, pack_id);
    if (!entry) return ReleaseResult{};
    ReleaseResult released{true, entry->dir};
    stop_entry(context, *entry);
    append_core_log("pack " + std::string(pack_id) + " and its owned process tree released for immediate upgrade");
    return released;
}

fdn::Result<fdn::json::Value> stop_pack(const SupervisorContext& context, const std::string& pack_id) {
    namespace json = fdn::json;
    // False means there was an entry and its tree has been stopped; the recovery below therefore
    // runs after the stop has returned.
    if (!take_supervised_process(context, pack_id)) {
        append_core_log("pack " + pack_id + " stopped");
        recover_pack_trees(context.pack_claims, context.installation.data_dir, pack_id, "pack stopped");
        return json::Value::ordered_object().set("ok", true).set("stopped", true);
    }
    // With no entry in the table, a healthy answer on the pack's port must come from a process
    // this shell does not own. An unknown id or an unhealthy port is no error and falls through to
    // stopped=false.
    if (const PackSpec* pack = find_pack(context, pack_id); pack && check_service_health(*pack, pack->port)) {
        const std::string port = std::to_string(pack->port);
        append_core_log("stop refused for pack " + pack_id + ": :" + port + " is served by a process Lumenweaver did not start");
        return fdn::fail(pack->name + " on :" + port +
                         " was not started by Lumenweaver, so Lumenweaver will not stop it. Stop it where it was started.");
    }
    return json::Value::ordered_object().set("ok", true).set("stopped", false);
}

fdn::Result<fdn::json::Value> collect_service_status(const SupervisorContext& context) {
    namespace json = fdn::json;
    json::Value services = json::Value::array();
    for (const auto& pack : context.installation.manifest.packs) {
        if (!pack.launchable()) continue;
        // Read before the probes, and the mutex is free again while they run. The two answers are
        // not one snapshot: a service stopped in between can show as ours_unhealthy.
        const bool ours = is_supervised(context, pack.id);
        const HealthProbe health = probe_service_health(pack, pack.port);
        std::string_view presence;
        // Health is decided first, then ownership; the bare port probe runs only when neither
        // holds, to tell a port held by something else from a free one.
        if (health.healthy) presence = ours ? "ours_healthy" : "external";
        else if (ours) presence = "ours_unhealthy";
        else presence = probe_local_port(pack.port) ? "foreign_conflict" : "idle";
        // The flags follow from presence, so they cannot contradict each other: foreign_conflict
        // gives running=false, portHeldByOther=true and stoppable=false.
        services.push(json::Value::ordered_object()
                          .set("id", pack.id)
                          .set("name", pack.name)
                          .set("port", pack.port)
                          .set("running", presence == "ours_healthy" || presence == "external")
                          .set("healthy", health.healthy)
                          .set("portHeldByOther", presence == "foreign_conflict")
                          .set("external", presence == "external")
                          .set("stoppable", presence == "ours_healthy" || presence == "ours_unhealthy")
                          .set("observedVersion",
                               health.observed_version ? json::Value(*health.observed_version) : json::Value())
                          .set("presence", presence));
    }
    return services;
}

void stop_services_on_shell_exit(const SupervisorContext& context) {
    std::vector<SupervisedService> taken;
    {
        // The lock covers only the move out of the table. The stops run after it, one after
        // another, so three services that ignore SIGTERM take about 9 s at the full grace.
        std::lock_guard lock(context.table_mutex);
        for (auto& [id, entry] : context.table.services) taken.push_back(std::move(entry));
        context.table.services.clear();
    }
    for (auto& entry : taken) stop_entry(context, entry);
    // The callback locks the table's mutex itself, and std::mutex is not recursive, so this call
    // must stay outside the block above. It also needs the cleared table, or the stopped packs
    // would still count as supervised.
    retry_pending_upgrades(context.pack_claims, context.installation, "shell exit",
                           [&context](std::string_view id) { return is_supervised(context, id); });
}

}  // namespace lwcore
