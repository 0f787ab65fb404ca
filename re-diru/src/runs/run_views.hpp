#pragma once
// The read-only views of an app's runs: the list of its run records, newest first, and one run's
// detail (record, events, the end of its runner log, and whether this service supervises it and
// its runner still lives). Nothing is written.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/http_server.hpp"
#include "foundation/json.hpp"
#include "runs/context.hpp"

namespace rediru {

// 200 {"appId","count","ok","runs"}, or 404 "appId '<id>' not found"; 503 with the cause when the
// catalog, the runs folder or a run record could not be read for want of descriptors or memory.
// Blocks.
fdn::http::Response list_zuzod_runs(const RunsContext& ctx, const std::string& app_id);

// 200 {"events","logTail","ok","run","supervision"}, or 404 "app not found", 400 "bad runId",
// 404 "run not found"; 503 as the list. Blocks; holds the supervised-runs lock only for the look-up and the
// liveness check of the runner's process group.
fdn::http::Response get_zuzod_run(RunsContext& ctx, const std::string& app_id, const std::string& run_id);

// A run id that may name a run folder: no "/" and no "..".
bool is_acceptable_run_id(std::string_view run_id);

// The run's record: run.json of the folder as one JSON value, when it lies in the folder and reads
// and parses; nothing otherwise.
std::optional<fdn::json::Value> read_run_record(const std::filesystem::path& run_dir);
// The same, failing (503 with the cause) when the service ran short of descriptors or memory reading
// it: the record may well be there.
fdn::Result<std::optional<fdn::json::Value>> read_run_record_checked(const std::filesystem::path& run_dir);

}  // namespace rediru
