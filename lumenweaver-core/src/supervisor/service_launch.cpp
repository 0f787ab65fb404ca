// launch_pack_service: from the pack id to a healthy service on its port, started by this shell and
// recorded, or found already running.
#include <sys/stat.h>

#include <system_error>

#include "foundation/fs.hpp"
#include "packs/pack_folders.hpp"
#include "packs/pack_recovery.hpp"
#include "platform/socket_table.hpp"
#include "supervisor/health_probe.hpp"
#include "supervisor/service_environment.hpp"
#include "supervisor/service_process.hpp"
#include "supervisor/supervisor.hpp"

namespace lwcore {

namespace {

namespace fs = std::filesystem;

// The longest wait for a fresh service to answer, before scaled_wait adjusts it from the
// environment.
constexpr auto kHealthWait = std::chrono::milliseconds(90'000);

// Serves the message about an occupied port. The lookup runs after the probe, so the holder may be
// gone by then; the text falls back from program and PID to the PID alone, and then to an unknown
// holder.
std::string holder_text(std::uint16_t port) {
    const std::string p = std::to_string(port);
    auto holder = platform::find_port_listener(port);
    if (!holder) return "port " + p + " in use (holder unknown)";
    if (holder->program) return "port " + p + " in use by " + *holder->program + " (PID " + std::to_string(holder->pid) + ")";
    return "port " + p + " in use by PID " + std::to_string(holder->pid);
}

// A path that cannot be examined counts as no file, and no file system error is thrown.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Whether `inner` is `outer` or lies below it, component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
    // Comparing whole components keeps /data/packs-old from counting as inside /data/packs, which
    // a plain prefix test on the text would allow. Links and `..` are taken as written.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that itself contains `from` is
    // not replaced again and the loop ends. `from` must not be empty.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// What to run, with the arguments that go ahead of those from the manifest.
struct Program {
    std::string path;
    std::vector<std::string> args;
};

// A native binary wins over an entry script when the manifest names both, and once it is named, a
// missing file is an error with no fallback to the script. An entry without a kind is run by Node.
fdn::Result<Program> choose_program(const PackSpec& pack, const fs::path& pack_dir, const fs::path& node) {
    if (pack.forge_binary) {
        const fs::path binary = pack_dir / *pack.forge_binary;
        if (!is_file(binary)) return fdn::fail(pack.name + ": native binary missing at " + binary.string());
        return Program{binary.string(), {}};
    }
    if (!pack.entry) return fdn::fail(pack.name + ": no entry script and no native binary");
    const fs::path entry = pack_dir / *pack.entry;
    if (!is_file(entry)) return fdn::fail(pack.name + ": entry script missing at " + entry.string());
    if (!pack.entry_kind || *pack.entry_kind == "node") {
        if (!is_file(node))
            return fdn::fail("shared Node runtime missing at " + node.string() + " \u2014 the installation is incomplete");
        // Node takes its options only ahead of the script; what follows goes to the script, and
        // that is where the manifest's arguments end up. The two flags make Node keep link paths
        // as written when it resolves modules and the main script.
        return Program{node.string(), {"--preserve-symlinks", "--preserve-symlinks-main", entry.string()}};
    }
    if (*pack.entry_kind == "native") return Program{entry.string(), {}};
    return fdn::fail(pack.name + ": unsupported entry kind " + *pack.entry_kind);
}

}  // namespace

// The steps build on each other: leftovers ended, guard taken, tree repaired, pending update ruled
// out, a running service looked for, and only then a start. The guard lives until return, so it
// also covers the wait for health. A process enters the table only after that wait has succeeded.
fdn::Result<PackLaunch> launch_pack_service(const SupervisorContext& context, std::string_view pack_id,
                                            const std::optional<std::string>& dir) {
    const Installation& inst = context.installation;
    // Before the port is looked at: what a killed shell left is ended first.
    TRY(open_service_jobs(context.jobs, context.environment));
    auto guard = TRY(acquire_pack_guard(context.pack_claims, inst.data_dir, pack_id));
    // A swap that died half-way left no live tree: put the last working one back first.
    TRY(repair_interrupted_swap(inst.data_dir, pack_id));
    if (auto marker = read_pending_marker(inst.data_dir, pack_id)) {
        return fdn::fail(std::string(pack_id) + " update to " + marker->version +
                         " has not completed; apply the update before starting this component");
    }
    const PackSpec* found = nullptr;
    for (const auto& p : inst.manifest.packs) {
        if (p.id == pack_id) {
            found = &p;
            break;
        }
    }
    if (!found) return fdn::fail("unknown pack: " + std::string(pack_id));
    const PackSpec& pack = *found;
    auto pack_dir = resolve_pack_dir(inst.resource_dir, inst.data_dir, pack_id);
    if (!pack_dir) return fdn::fail(pack.name + " is not installed. Install it first.");

    ServiceLaunchContext service;
    // An absent or refused key leaves the field empty and does not stop the launch.
    if (pack.id == "base") service.capability_key = verify_base_capability_key(context.environment);
    service.node_runtime = inst.node_path;
    service.pack_dir = *pack_dir;
    service.data_dir = inst.data_dir;
    service.core_version = inst.manifest.core.version;
    service.broker_origin = std::string(kSessionBrokerOrigin);
    service.install_profile = inst.profile.profile_id;
    service.packaged = inst.is_packaged;

    // Only the port is copied out under the lock. The health check waits on a connection and would
    // otherwise block every other user of the table for that time.
    std::optional<std::uint16_t> recorded;
    {
        std::lock_guard lock(context.table_mutex);
        if (auto it = context.table.services.find(pack.id); it != context.table.services.end()) recorded = it->second.port;
    }
    // A recorded service that does not answer keeps its entry for now; the entry is exchanged at
    // the end, once a new process is healthy.
    if (recorded && check_service_health(pack, *recorded)) return PackLaunch{*recorded, LaunchOutcome::AlreadyOurs};

    const std::string port = std::to_string(pack.port);
    // Something already accepts connections. If it answers as this pack should, it is used but not
    // entered in the table, since this shell has no process handle for it; otherwise the call
    // fails and leaves it running.
    if (probe_local_port(pack.port)) {
        if (check_service_health(pack, pack.port)) return PackLaunch{pack.port, LaunchOutcome::AdoptedForeign};
        return fdn::fail(pack.name + " cannot start: port " + port + " is held by another process and it is not answering " +
                         pack.health + ".\n  holder: " + holder_text(pack.port) +
                         "\n  This is not auto-resolved: stopping a process we did not start is unsafe.");
    }

    const fs::path log_dir = inst.data_dir / "logs";
    if (auto made = fdn::create_folders(log_dir.string()); !made) return fdn::fail(made.error().in("cannot create log dir"));
    // One file per pack and port, such as base-4100.log for port 4100.
    const fs::path log_file = log_dir / (pack.id + "-" + port + ".log");

    if (pack.id == "base") {
        const fs::path state = inst.data_dir / "base";
        // The service runs with the pack folder as its working directory, so a relative state path
        // would lead it into the pack tree.
        if (!state.is_absolute()) return fdn::fail(pack.id + " runtime state directory must be absolute");
        if (is_within(state, *pack_dir))
            return fdn::fail(pack.id + " runtime state " + state.string() + " is inside the pack resource tree " +
                             pack_dir->string());
        if (auto made = fdn::create_folders(state.string()); !made)
            return fdn::fail(made.error().in("cannot create " + pack.id + " runtime state " + state.string()));
    }

    Program program = TRY(choose_program(pack, *pack_dir, inst.node_path));
    // Each argument is a copy, so the manifest keeps its placeholders for the next launch. With
    // port 4100, `--port={port}` becomes `--port=4100`.
    for (std::string arg : pack.args.value_or(std::vector<std::string>{})) {
        replace_all(arg, "{port}", port);
        replace_all(arg, "{userData}", inst.data_dir.string());
        replace_all(arg, "{packRoot}", pack_dir->string());
        program.args.push_back(std::move(arg));
    }
    // An empty folder text counts as none. A folder given to a pack without dir_arg adds no
    // argument, and empty_arg is not used in its place.
    if (dir && !dir->empty()) {
        if (pack.dir_arg) {
            program.args.push_back(*pack.dir_arg);
            program.args.push_back(*dir);
        }
    } else if (pack.empty_arg) {
        program.args.push_back(*pack.empty_arg);
    }

    fdn::ProcessSpec spec;
    spec.program = program.path;
    spec.args = std::move(program.args);
    spec.working_dir = pack_dir->string();
    spec.set_env = build_service_environment(pack, service, log_dir, context.environment);
    context.environment.start_with(spec);
    // Both streams append to one file, so the output of earlier runs is kept.
    spec.stdout_to = fdn::Output::append_to(log_file.string());
    spec.stderr_to = fdn::Output::append_to(log_file.string());
    auto started = start_service_process(context.jobs, std::move(spec));
    if (!started) {
        const auto& err = started.error();
        // Only a process that never started gets the pack's name and a cause; other errors are
        // passed on unchanged.
        if (err.code == fdn::kProcessNotStarted)
            return fdn::fail(pack.name + " failed to spawn: " + std::string(fdn::start_failure_cause(err, program.path)));
        return std::unexpected(err);
    }
    fdn::ChildProcess process = std::move(*started);

    // Until this succeeds the process is in no table, so a failure has to stop it here, while its
    // handle is still at hand.
    if (auto healthy = wait_for_service_health(pack, process, log_file, scaled_wait(kHealthWait, context.environment));
        !healthy) {
        stop_service_tree(process, scaled_wait(kStopGrace, context.environment));
        return std::unexpected(healthy.error());
    }

    // Declared outside the lock's block, so the old service is moved out under the lock but ended
    // after the lock is released.
    std::optional<SupervisedService> replaced;
    {
        std::lock_guard lock(context.table_mutex);
        auto& services = context.table.services;
        if (auto it = services.find(pack.id); it != services.end()) {
            replaced.emplace(std::move(it->second));
            // The old entry must go first, because emplace leaves an existing key as it is.
            services.erase(it);
        }
        services.emplace(pack.id, SupervisedService{std::move(process), dir, pack.port});
    }
    // The older process did not answer any more; it goes without a grace period.
    if (replaced) kill_service_tree(replaced->process);
    return PackLaunch{pack.port, LaunchOutcome::Spawned};
}

}  // namespace lwcore
