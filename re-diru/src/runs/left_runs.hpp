#pragma once
// Runs that a re-diru which ended without shutting down left behind. Each runner starts in a job whose
// record names the run folder and the run's lease; the next start closes such jobs (their processes
// are killed by then) and ends each run as one whose runner exited unexpectedly, giving its lease back.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.hpp"
#include "runs/context.hpp"

namespace rediru {

// Where the runners' job records are kept: "state/run-jobs" under the state root.
fdn::Result<std::string> run_job_records_dir(const RunsContext& ctx);

// The job record of a run: its folder and, when it holds one, its lease id.
std::string left_run_record(const std::filesystem::path& run_dir, const std::optional<std::string>& lease_id);

// Ends the runs of these records, before serving: a run.json without a terminal status gets "failed"
// with "runner exited without terminal status (exit code None)" and a "run.failed" event, and the
// lease is released (a failed release is recorded on the run). Records naming a folder outside the
// agent-apps root are passed over.
void close_left_runs(RunsContext& ctx, const std::vector<std::string>& records);

}  // namespace rediru
