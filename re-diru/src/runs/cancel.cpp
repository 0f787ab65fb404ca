/*
 * Answers a cancel request by signalling the run's supervisor and then polling the table of
 * supervised runs until the run is gone or the deadline passes. Only after the run has left the
 * table is its record read from disk, so the reply shows what the supervisor left there. The
 * table's mutex is taken afresh for each lookup.
 */
#include "runs/cancel.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runs/run_folders.hpp"
#include "runs/run_views.hpp"
#include "service_core/replies.hpp"

namespace rediru {

namespace asio = boost::asio;
namespace http = fdn::http;
namespace json = fdn::json;
using namespace std::chrono_literals;

namespace {

// With the default deadline of 8000 ms this gives about 80 lookups at most.
constexpr auto kPollInterval = 100ms;

// Returns a shared pointer copied under the lock, so the run stays alive for the caller even if
// the supervisor removes it from the table straight after.
std::shared_ptr<SupervisedRun> supervised(RunsContext& ctx, const std::string& run_id) {
    std::lock_guard lock(ctx.supervised_runs.mutex);
    auto it = ctx.supervised_runs.runs.find(run_id);
    return it == ctx.supervised_runs.runs.end() ? nullptr : it->second;
}

}  // namespace

http::Task<http::Response> cancel_zuzod_run(RunsContext& ctx, std::string app_id, std::string run_id) {
    // Checked first, because the id later becomes part of a folder path.
    if (!is_acceptable_run_id(run_id)) co_return error_reply(fdn::Error("bad runId", 400));
    auto run = supervised(ctx, run_id);
    if (!run)
        co_return error_reply(fdn::Error(
            "run '" + run_id + "' is not supervised (already finished, or started by another re-diru instance)", 404));
    if (run->appId != app_id) co_return error_reply(fdn::Error("run does not belong to this app", 404));
    run->cancel.send();

    // The supervisor takes the run out of the table when it has finished with it; the lock is
    // never held across the pause, so the supervisor is not kept waiting.
    const auto deadline = std::chrono::steady_clock::now() + ctx.cancel_deadline;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // The deadline is tested before the table, so a run that leaves during the last pause can
        // still be answered with 202. The signal has been sent by then in either case.
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return http::Response::json(
                202, json::Value::object()
                         .set("note", "terminate signalled; supervisor did not finalize within " +
                                          std::to_string(ctx.cancel_deadline.count()) + "ms \u2014 check run detail")
                         .set("ok", true)
                         .set("runId", run_id)
                         .set("status", "cancelling"));
        }
        if (!supervised(ctx, run_id)) break;
        timer.expires_after(kPollInterval);
        // The tuple form hands a timer error back as a value instead of throwing; the loop simply
        // looks again.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    // Capturing by reference works because this coroutine stays suspended until the blocking work
    // is done. An empty optional means the app is gone; an app without a run record gives a
    // default JSON value instead.
    auto finished = co_await http::try_run_blocking([&]() -> fdn::Result<std::optional<json::Value>> {
        auto app = TRY(ctx.find_app(app_id));
        if (!app) return std::optional<json::Value>();
        auto record = TRY(read_run_record_checked(runs_folder(ctx.agent_apps_root, app->category, app_id) / run_id));
        return std::optional(record.value_or(json::Value()));
    });
    // The run has already left the table here, so an error reply concerns only reading the app or
    // the record, not the cancel.
    if (!finished) co_return error_reply(finished.error());
    json::Value body = json::Value::object().set("ok", true).set("runId", run_id);
    if (!*finished) co_return http::Response::json(200, body.set("status", "cancelled"));
    const json::Value& record = **finished;
    const json::Value* status = record.is_object() ? record.find("status") : nullptr;
    // A record that is no object, or has no status, is reported as "cancelled".
    body.set("status", status ? *status : json::Value("cancelled"));
    body.set("run", record);
    co_return http::Response::json(200, body);
}

}  // namespace rediru
