/*
 * Ends runs whose runner outlived its service, working from the job records kept for them.
 * left_run_record makes the compact JSON text that close_left_runs later parses, so both must
 * agree on the member names "runDir" and "leaseId". For each record the run folder is checked
 * first, then run.json is settled, and the lease is released last. A record that does not parse or
 * fails a check is skipped by itself, and the others still get their turn.
 */
#include "runs/left_runs.hpp"

#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "runs/run_files.hpp"
#include "runs/run_lease.hpp"
#include "service_core/paths.hpp"
#include "workspace/context.hpp"

namespace rediru {

namespace json = fdn::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRunJsonBound = 1 << 20;

// Whether `inner` lies below `outer`, compared component by component after lexical normalising.
bool lies_below(const fs::path& inner, const fs::path& outer) {
    // Normalising first removes "..": "/apps/x/../../etc" is compared as "/etc" and so is not
    // below "/apps".
    const fs::path i = inner.lexically_normal(), o = outer.lexically_normal();
    auto a = i.begin();
    for (auto b = o.begin(); b != o.end(); ++b, ++a) {
        // An outer path written with a trailing slash ends in an empty component, which no inner
        // path needs to match.
        if (b->empty() && std::next(b) == o.end()) break;
        if (a == i.end() || *a != *b) return false;
    }
    return a != i.end();
}

}  // namespace

fdn::Result<std::string> run_job_records_dir(const RunsContext& ctx) {
    const std::string root = TRY(state_root(*ctx.environment, ctx.base_root));
    return (fs::path(root) / "state" / "run-jobs").native();
}

std::string left_run_record(const fs::path& run_dir, const std::optional<std::string>& lease_id) {
    json::Value record = json::Value::object().set("runDir", run_dir.native());
    // Without a lease the member is left out, which close_left_runs reads as nothing to release.
    if (lease_id) record.set("leaseId", *lease_id);
    return json::to_compact(record);
}

void close_left_runs(RunsContext& ctx, const std::vector<std::string>& records) {
    for (const auto& text : records) {
        auto parsed = json::parse_value(text);
        if (!parsed || !parsed->is_object()) continue;
        const json::Value* dir = parsed->find("runDir");
        if (!dir || !dir->is_string()) continue;
        const fs::path run_dir = dir->as_string();
        if (!run_dir.is_absolute() || !lies_below(run_dir, ctx.agent_apps_root)) continue;

        // Stays at its default unless run.json can be read, parses as an object and has a status,
        // so a missing or broken file takes the same way as one without that member.
        json::Value status;
        if (auto run = fdn::read_regular_file((run_dir / "run.json").native(), kRunJsonBound))
            if (auto record = json::parse_value(*run); record && record->is_object())
                if (const json::Value* s = record->find("status")) status = *s;
        if (!is_terminal_status(&status)) {
            // Nothing waited for this runner: its exit status is unknown.
            const std::string error = "runner exited without terminal status (exit code None)";
            finalize_run_record(*ctx.clock, run_dir, "failed", error, std::nullopt);
            append_run_event(*ctx.clock, run_dir, "run.failed", {{"error", error}});
        }

        const json::Value* lease = parsed->find("leaseId");
        if (!lease || !lease->is_string() || !ctx.workspace) continue;
        // Does not wait for the mounts. If the lock is not to be had, only the release is skipped,
        // since the run was settled above.
        auto held = ctx.workspace->mounts.try_lock();
        if (!held) continue;
        const std::string lease_id = lease->as_string();
        if (auto released = release_run_lease(*ctx.workspace, **held, lease_id); !released) {
            const std::string error = released.error().text;
            // Reached whatever status was found above, so a failed release is also reported for a
            // run that had ended normally.
            finalize_run_record(*ctx.clock, run_dir, "failed", error, "WORKSPACE_LEASE_RELEASE_FAILED");
            append_run_event(*ctx.clock, run_dir, "run.workspace-release-failed",
                             {{"error", error}, {"leaseId", lease_id}});
        }
    }
}

}  // namespace rediru
