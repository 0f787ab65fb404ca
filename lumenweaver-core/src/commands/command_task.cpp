// The shape of a command task: the work leaves the loop thread for the shell's blocking pool, and its
// outcome comes back as the page's answer.
#include <exception>

#include "commands/command_handlers.hpp"
#include "windows/bridge_caller.hpp"

namespace lwcore {

std::shared_ptr<fdn::http::WorkerPool> make_blocking_pool() {
    // Pickers, dialogs and installs each hold a worker for as long as they take; threads come and go
    // with the work, a few stay for the next command.
    return std::make_shared<fdn::http::WorkerPool>(
        "lw-command-work", fdn::http::ThreadRole::blocking,
        fdn::http::PoolLimits{.max_threads = 64, .keep_idle = 2, .idle_retire = std::chrono::milliseconds(10'000)});
}

void Invoke::answer(fdn::Result<json::Value> result) const {
    if (!result) return reply(std::unexpected(std::move(result).error()));
    reply(json::to_compact(*result));
}

PackPart pack_part(const ShellServices& services) { return {services.supervisor}; }

WorkbenchPart workbench_part(const ShellServices& services) {
    return {services.bridge, services.supervisor, services.pack_windows, services.env, services.sharing, services.links};
}

fdn::Result<BridgeCaller> bridge_caller(const BridgeState& bridge, const Invoke& invoke) {
    auto registration = TRY(check_bridge_caller(bridge, invoke.call.window_label, invoke.call.page_url));
    return BridgeCaller{invoke.call.window_label, std::move(registration)};
}

void answer_from_work(const CommandReply& reply, std::string_view command, Work& work) {
    fdn::Result<json::Value> result;
    try {
        result = work();
    } catch (const std::exception& e) {
        return reply(fdn::fail("join error: the work of " + std::string(command) + " ended with an exception: " + e.what()));
    } catch (...) {
        return reply(fdn::fail("join error: the work of " + std::string(command) + " ended with an exception"));
    }
    if (!result) return reply(std::unexpected(std::move(result).error()));
    reply(json::to_compact(*result));
}

void run_work(const Invoke& invoke, Work work) {
    auto job = [reply = invoke.reply, command = invoke.call.name, work = std::move(work)]() mutable {
        answer_from_work(reply, command, work);
    };
    if (!start_blocking_task(invoke.tasks, std::move(job)))
        invoke.reply(fdn::fail("join error: the work of " + invoke.call.name + " was not started: the shell is stopping"));
}

}  // namespace lwcore
