#include "runs/launch.hpp"
#include "runs/left_runs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "foundation/fs.hpp"
#include "runs/run_files.hpp"
#include "runs/run_folders.hpp"
#include "runs/run_lease.hpp"
#include "runs/supervisor.hpp"
#include "service_core/os_error.hpp"
#include "service_core/replies.hpp"
#include "service_core/support_readers.hpp"
#include "workspace/context.hpp"

namespace rediru {

namespace http = fdn::http;
namespace json = fdn::json;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDefaultWallMs = 1'800'000;
constexpr std::uint64_t kDefaultIdleMs = 300'000;
// The lease outlives the wall limit by this much, so that it is still there when the run ends.
constexpr std::uint64_t kLeaseGraceMs = 60'000;
// Other ids of the same second a launch may try when the first ones are taken.
constexpr std::uint32_t kRunIdAttempts = 0x10000;

struct Limits {
    std::uint64_t wall_ms;
    std::uint64_t idle_ms;
};

Limits run_limits(const std::optional<RunRequest>& request) {
    std::uint64_t idle = request && request->idleMs ? std::max<std::uint64_t>(*request->idleMs, 1) : kDefaultIdleMs;
    std::uint64_t wall = request && request->wallMs ? std::max<std::uint64_t>(*request->wallMs, 1) : kDefaultWallMs;
    return {wall, std::min(idle, wall)};
}

std::uint64_t lease_ttl_ms(const std::optional<RunRequest>& request) {
    if (!request || !request->wallMs) return kDefaultWallMs + kLeaseGraceMs;
    const std::uint64_t wall = *request->wallMs;
    return wall > std::numeric_limits<std::uint64_t>::max() - kLeaseGraceMs ? std::numeric_limits<std::uint64_t>::max()
                                                                            : wall + kLeaseGraceMs;
}

struct RunFolder {
    std::string run_id;
    fs::path dir;
};

// Names the run and creates its folder, which no other run has: an id whose folder exists, or that
// a live or launching run holds (of this app or another), is passed over for the next one of the
// same second. The id stays reserved in the table until the launch ends (see RunIdReservation).
fdn::Result<RunFolder> create_run_folder(RunsContext& ctx, const RunApp& app, const std::string& app_id) {
    const Instant now = ctx.clock->now();
    const fs::path runs = runs_folder(ctx.agent_apps_root, app.category, app_id);
    if (auto made = fdn::create_folders(runs.native()); !made)
        return fdn::fail("cannot create run dir: " + os_error_text(made.error()), shortage_status(made.error(), 500));
    auto& table = ctx.supervised_runs;
    for (std::uint32_t attempt = 0; attempt < kRunIdAttempts; ++attempt) {
        std::string id = make_run_id(now, ctx.process_id, attempt);
        {
            std::lock_guard lock(table.mutex);
            if (table.runs.contains(id) || !table.reserved.insert(id).second) continue;
        }
        fs::path dir = runs / id;
        if (::mkdir(dir.c_str(), 0755) == 0) return RunFolder{std::move(id), std::move(dir)};
        const int error = errno;
        {
            std::lock_guard lock(table.mutex);
            table.reserved.erase(id);
        }
        if (error != EEXIST) return fdn::fail("cannot create run dir: " + os_error_text(error), shortage_status(error, 500));
    }
    return fdn::fail("cannot create run dir: every run id of this second is taken", 500);
}

// Gives the reserved id back when the launch ends, by then either a table entry or abandoned.
class RunIdReservation {
public:
    RunIdReservation(SupervisedRuns& table, std::string id) : table_(table), id_(std::move(id)) {}
    RunIdReservation(const RunIdReservation&) = delete;
    ~RunIdReservation() {
        std::lock_guard lock(table_.mutex);
        table_.reserved.erase(id_);
    }

private:
    SupervisedRuns& table_;
    std::string id_;
};

// The run folder of a launch, removed again when the launch is refused before its run was recorded
// (by a lease refusal, or for want of descriptors or memory): a run that did not start leaves no
// folder behind. It holds at most what the launch itself wrote there, whose names it knows, so no
// descriptor is needed to remove it; anything else found there stays.
class UnstartedRunFolder {
public:
    explicit UnstartedRunFolder(fs::path dir) : dir_(std::move(dir)) {}
    UnstartedRunFolder(const UnstartedRunFolder&) = delete;
    ~UnstartedRunFolder() {
        if (kept_) return;
        for (const char* name : {"run.json", "runner.log", "events.jsonl"}) (void)::unlink((dir_ / name).c_str());
        (void)::rmdir(dir_.c_str());
    }
    void keep() { kept_ = true; }

private:
    fs::path dir_;
    bool kept_ = false;
};

// The runner's command: the program named by LW_BASE_NODE (when not empty) or "node" from PATH,
// with the service's environment less the agent runtime's token, its output appended to runner.log.
fdn::ProcessSpec runner_spec(const RunsContext& ctx, const std::string& app_id, const RunApp& app,
                             const RunFolder& folder, const json::Value& params,
                             const std::optional<std::string>& workspace) {
    fdn::ProcessSpec spec;
    auto node = ctx.environment->raw("LW_BASE_NODE");
    spec.program = node && !node->empty() ? *node : "node";
    spec.args = {(fs::path(ctx.base_root) / "runner/zuzod-runner.mjs").native(),
                 "--bundle",
                 app.bundle.native(),
                 "--run-dir",
                 folder.dir.native(),
                 "--app-id",
                 app_id,
                 "--tessery-root",
                 ctx.tessery_root};
    if (!params.is_null()) {
        spec.args.push_back("--params-json");
        spec.args.push_back(json::to_compact(params));
    }
    if (workspace) {
        spec.args.push_back("--workspace");
        spec.args.push_back(*workspace);
    }
    spec.inherit_environment = false;
    for (auto& [name, value] : ctx.environment->variables())
        if (name != ctx.runtime_token_ref) spec.set_env.emplace_back(std::move(name), std::move(value));
    const std::string log = (folder.dir / "runner.log").native();
    spec.stdout_to = fdn::Output::append_to(log);
    spec.stderr_to = fdn::Output::append_to(log);
    return spec;
}

struct Started {
    std::shared_ptr<RunnerProcess> runner;
    int end_descriptor = -1;
};

// Empties runner.log and starts the runner; the failure text is what follows "spawn node runner: ".
fdn::Result<Started> start_runner(RunsContext& ctx, const fdn::ProcessSpec& spec, const RunFolder& folder) {
    const int log = ::open((folder.dir / "runner.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) {
        const int error = errno;
        return fdn::fail("create runner.log: " + os_error_text(error), fdn::is_shortage(error) ? 503 : 0);
    }
    ::close(log);
    auto child = ctx.runner_starter.start(spec);
    if (!child)
        return fdn::fail(std::string(fdn::start_failure_cause(child.error(), spec.program)), child.error().status);
    auto runner = std::make_shared<RunnerProcess>(std::move(*child));
    const int end = runner->watch_descriptor();
    return Started{std::move(runner), end};
}

json::Value lease_reply(const WorkspaceLease& lease) {
    return json::Value::object()
        .set("leaseId", lease.lease_id)
        .set("mountId", lease.mount_id)
        .set("mode", lease.mode)
        .set("isolatedPath", lease.isolated_path ? json::Value(*lease.isolated_path) : json::Value());
}

}  // namespace

http::Task<http::Response> start_zuzod_run(RunsContext& ctx, std::string app_id, std::optional<RunRequest> request) {
    auto found = co_await http::try_run_blocking([&] { return ctx.find_app(app_id); });
    if (!found) co_return error_reply(found.error());
    if (!*found)
        co_return error_reply(fdn::Error("appId '" + app_id + "' not found in catalog (or app.zuzod missing)", 404));
    const RunApp app = std::move(**found);

    const Limits limits = run_limits(request);
    std::optional<std::string> mode;
    if (request && request->workspaceMountId) {
        mode = request->workspaceMode.value_or("worktree");
        if (*mode != "worktree" && *mode != "exclusive-write")
            co_return error_reply(fdn::Error("workspaceMode must be exclusive-write or worktree for runs", 400));
    }

    // The descriptors the runner will hold, and its launch meanwhile, before anything is made or
    // taken that a refusal would have to give back: a run refused here leaves nothing.
    auto descriptors = ctx.child_descriptors->take(kRunDescriptors + kLaunchDescriptors);
    if (!descriptors) co_return error_reply(descriptors.error());

    auto folder = co_await http::try_run_blocking([&] { return create_run_folder(ctx, app, app_id); });
    if (!folder) co_return error_reply(folder.error());
    RunIdReservation reservation(ctx.supervised_runs, folder->run_id);
    UnstartedRunFolder unstarted(folder->dir);
    const std::string& run_id = folder->run_id;

    std::optional<RunLease> lease;
    if (mode) {
        auto taken = co_await ctx.workspace->mounts.run_locked([&](MountState& live) {
            return take_run_lease(*ctx.workspace, live, *request->workspaceMountId, *mode, run_id,
                                  lease_ttl_ms(request));
        });
        // A lease refused for want of descriptors or memory is refused like a runner that could not
        // start for want of them: 503 naming the run, whose folder goes.
        if (!taken && is_service_shortage(taken.error()))
            co_return error_reply(std::move(taken.error()).with_member("runId", run_id));
        if (!taken) co_return error_reply(taken.error());
        lease = std::move(*taken);
    }

    json::Value params = request ? request->params : json::Value();
    fdn::ProcessSpec spec =
        runner_spec(ctx, app_id, app, *folder, params, lease ? std::optional(lease->workspace) : std::nullopt);
    spec.job_record = left_run_record(folder->dir, lease ? std::optional(lease->lease.lease_id) : std::nullopt);
    auto started = co_await http::try_run_blocking([&] {
        write_run_record(folder->dir, json::Value::object()
                                          .set("appId", app_id)
                                          .set("requestedAt", run_time_text(ctx.clock->now()))
                                          .set("runId", run_id)
                                          .set("status", "spawning"));
        return start_runner(ctx, spec, *folder);
    });

    if (!started) {
        fdn::Error error = fdn::Error::context("spawn node runner", std::move(started.error()));
        if (lease) {
            auto released = co_await ctx.workspace->mounts.run_locked(
                [&](MountState& live) { return release_run_lease(*ctx.workspace, live, lease->lease.lease_id); });
            if (!released)
                error = fdn::Error::stacked(std::move(error),
                                           fdn::Error::context("WORKSPACE_LEASE_RELEASE_FAILED", std::move(released.error())));
        }
        // A shortage of the service's (descriptors, memory) passes, and says so with 503; the run it
        // kept from starting leaves nothing on disk. Any other failure is recorded in the run folder,
        // which the reply names.
        if (error.status == 503) co_return error_reply(std::move(error).with_member("runId", run_id));
        unstarted.keep();
        (void)co_await http::try_run_blocking([&] {
            write_run_record(folder->dir, json::Value::object()
                                              .set("appId", app_id)
                                              .set("error", error.text)
                                              .set("runId", run_id)
                                              .set("status", "failed"));
        });
        error.status = 500;
        co_return error_reply(std::move(error).with_member("runId", run_id));
    }
    unstarted.keep();

    const int pid = started->runner->pid();
    SupervisedRunPlan plan{app_id, run_id, folder->dir,
                           lease ? std::optional(lease->lease.lease_id) : std::nullopt, limits.wall_ms,
                           limits.idle_ms, std::move(*descriptors)};
    plan.descriptors.keep_only(kRunDescriptors);
    co_await start_supervision(ctx.shared_from_this(), started->runner, started->end_descriptor, std::move(plan));

    json::Value reply = json::Value::object()
                            .set("ok", true)
                            .set("runId", run_id)
                            .set("appId", app_id)
                            .set("category", app.category)
                            .set("runDir", path_text(folder->dir))
                            .set("runnerPid", static_cast<std::uint32_t>(std::max(pid, 0)))
                            .set("runnerPgid", static_cast<std::int32_t>(pid))
                            .set("limits", json::Value::object()
                                               .set("wallMs", limits.wall_ms)
                                               .set("idleMs", limits.idle_ms))
                            .set("supervised", true);
    if (lease) reply.set("workspaceLease", lease_reply(lease->lease));
    co_return http::Response::json(200, reply);
}

}  // namespace rediru
