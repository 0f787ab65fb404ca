/*
 * Builds the JSON views of an app's runs: the list of its records and the detail of one run. Both
 * look the app up first, because its category is part of the folder path, and then read run.json
 * through read_run_record_checked. That function keeps an absent or unparsable record (empty)
 * apart from a failed read (error): the list skips the first and the detail answers 404, while
 * both pass the second on. The detail adds events, log tail and supervision.
 */
#include "runs/run_views.hpp"

#include <mutex>

#include "foundation/process.hpp"
#include "runs/log_files.hpp"
#include "runs/run_folders.hpp"
#include "service_core/file_bounds.hpp"
#include "service_core/list_order.hpp"
#include "service_core/os_error.hpp"
#include "service_core/replies.hpp"
#include "service_core/support_readers.hpp"

namespace rediru {

namespace fs = std::filesystem;
namespace json = fdn::json;

namespace {

constexpr std::size_t kDetailLogLines = 60;

// The last lines of runner.log joined by line feeds; empty when it is missing, unreadable, resolves
// out of the run folder or is not UTF-8.
std::string runner_log_tail(const fs::path& run_dir) {
    auto file = open_file_inside(run_dir, "runner.log");
    if (!file || !*file) return {};
    // No byte cap is given here, unlike in the log tail route; only the line count limits the
    // result.
    auto tail = read_tail_lines((*file)->fd(), kDetailLogLines, std::nullopt);
    if (!tail || !tail->valid_utf8) return {};
    std::string joined;
    for (std::size_t i = 0; i < tail->lines.size(); ++i) {
        if (i > 0) joined.push_back('\n');
        joined += tail->lines[i];
    }
    return joined;
}

json::Value supervision_of(RunsContext& ctx, const std::string& run_id) {
    // The lock is held until the return, so the entry found cannot be taken out by another holder
    // of the mutex while its group id is read. A run missing from the map is reported as
    // unsupervised, without a look at its processes.
    std::lock_guard lock(ctx.supervised_runs.mutex);
    auto it = ctx.supervised_runs.runs.find(run_id);
    if (it == ctx.supervised_runs.runs.end()) return json::Value::object().set("supervised", false);
    const std::int32_t pgid = it->second->pgid;
    return json::Value::object()
        .set("groupAlive", fdn::process_alive(pgid))
        .set("pgid", static_cast<std::int64_t>(pgid))
        .set("supervised", true);
}

}  // namespace

// The id becomes a component of a path, so separators and parent steps are refused. ".." is
// refused anywhere, which rules out "a..b" too.
bool is_acceptable_run_id(std::string_view run_id) {
    return run_id.find('/') == std::string_view::npos && run_id.find("..") == std::string_view::npos;
}

fdn::Result<std::optional<json::Value>> read_run_record_checked(const fs::path& run_dir) {
    auto text = TRY(read_text_inside(run_dir, "run.json", kRunRecordBound));
    if (!text) return std::optional<json::Value>();
    auto parsed = json::parse_value(*text);
    if (!parsed) return std::optional<json::Value>();
    return std::optional(std::move(*parsed));
}

// Makes a failed read look like a missing record; callers that must tell them apart need the
// checked form.
std::optional<json::Value> read_run_record(const fs::path& run_dir) {
    return read_run_record_checked(run_dir).value_or(std::nullopt);
}

namespace {

// The app's runs folder; 404 `not_found` when the catalog has no such app, 503 when finding it ran
// short.
fdn::Result<fs::path> app_runs_folder(const RunsContext& ctx, const std::string& app_id, const std::string& not_found) {
    // The path is formed only after the catalog has confirmed the id. Each view passes its own
    // wording for the 404.
    auto app = TRY(ctx.find_app(app_id));
    if (!app) return fdn::fail(not_found, 404);
    return runs_folder(ctx.agent_apps_root, app->category, app_id);
}

fdn::Result<JsonList> app_run_records(const fs::path& folder) {
    JsonList runs;
    // System calls end a path at its first NUL byte and would list a different folder, so such a
    // path counts as having no runs.
    if (folder.native().find('\0') != std::string::npos) return runs;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // A failed read of one record ends the whole listing with its error, so the list never
    // silently lacks that run. When the listing itself breaks off for a reason other than a
    // shortage, the records gathered so far are returned.
    for (; !ec && it != end; it.increment(ec))
        if (auto record = TRY(read_run_record_checked(it->path()))) runs.push_back(std::move(*record));
    // A folder that is not there holds no runs; one that could not be listed for want of descriptors
    // or memory has runs nobody could see.
    if (ec && shortage_status(ec.value()) == 503)
        return fdn::fail("cannot list " + path_text(folder) + ": " + os_error_text(ec), 503);
    return runs;
}

}  // namespace

fdn::http::Response list_zuzod_runs(const RunsContext& ctx, const std::string& app_id) {
    auto folder = app_runs_folder(ctx, app_id, "appId '" + app_id + "' not found");
    if (!folder) return error_reply(folder.error());
    auto runs = app_run_records(*folder);
    if (!runs) return error_reply(runs.error());
    sort_runs(*runs);
    json::Value list = json::Value::array();
    for (auto& r : *runs) list.push(std::move(r));
    // `count` reads the list in an earlier call of the chain than the one that moves it away, and
    // C++17 evaluates the chain in that order. Setting "runs" first could count an emptied list.
    return fdn::http::Response::json(200, json::Value::object()
                                              .set("appId", app_id)
                                              .set("count", static_cast<std::uint64_t>(list.as_array().size()))
                                              .set("ok", true)
                                              .set("runs", std::move(list)));
}

fdn::http::Response get_zuzod_run(RunsContext& ctx, const std::string& app_id, const std::string& run_id) {
    auto folder = app_runs_folder(ctx, app_id, "app not found");
    if (!folder) return error_reply(folder.error());
    // Must stand before the id is joined to the folder. As the app is looked up first, an unknown
    // app with a bad id gives 404, not 400.
    if (!is_acceptable_run_id(run_id)) return error_reply(fdn::Error("bad runId", 400));
    const fs::path run_dir = *folder / run_id;
    auto record = read_run_record_checked(run_dir);
    if (!record) return error_reply(record.error());
    if (!*record || (*record)->is_null()) return error_reply(fdn::Error("run not found", 404));

    json::Value events = json::Value::array();
    // A missing event log leaves the array empty, but a failed read fails the reply. runner.log is
    // treated more loosely: its failures give an empty `logTail`.
    auto text = read_text_inside(run_dir, "events.jsonl", kRunEventsBound);
    if (!text) return error_reply(text.error());
    if (*text)
        for (auto& e : collect_tail_lines(**text)) events.push(std::move(e));
    return fdn::http::Response::json(200, json::Value::object()
                                              .set("events", std::move(events))
                                              .set("logTail", runner_log_tail(run_dir))
                                              .set("ok", true)
                                              .set("run", std::move(**record))
                                              .set("supervision", supervision_of(ctx, run_id)));
}

}  // namespace rediru
