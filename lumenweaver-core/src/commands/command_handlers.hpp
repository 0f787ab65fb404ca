#pragma once
// Inside the command layer: one invoke as its handler sees it, the shape every command task shares,
// and the tables of handlers by kind (dispatcher.cpp joins them).
#include <functional>
#include <map>
#include <string_view>

#include "commands/command_args.hpp"
#include "commands/dispatcher.hpp"
#include "foundation/json.hpp"
#include "windows/window_works.hpp"

namespace lwcore {

namespace json = fdn::json;

// One call on its way through its handler (loop thread).
struct Invoke {
    const ShellServices& services;
    Desktop& app;
    const CommandCall& call;
    const CommandReply& reply;
    CommandArgs args;

    AppState& state() const { return *services.state; }
    BridgeState& bridge() const { return *services.bridge; }
    // Answers with the compact JSON of the value, or with the error text unchanged.
    void answer(fdn::Result<json::Value> result) const;
    // The bridge caller check on the calling window: the label and a copy of its registration.
    fdn::Result<BridgeCaller> bridge_caller() const;
};

// A handler decodes its arguments and either answers itself or hands the command to a task, which
// answers later. A failure it returns (bad arguments, a refused caller) is the answer.
using CommandHandler = fdn::Result<void> (*)(Invoke&);
using CommandTable = std::map<std::string_view, CommandHandler>;

// The work of a command task: runs on one worker of the blocking pool and owns what it captured.
// A work without a result answers null.
using Work = std::move_only_function<fdn::Result<json::Value>()>;

// Hands the work to the blocking pool; the page hears its JSON value, its error text unchanged, or
// "join error: ..." when the work ended by an exception or the pool refused it (the shell stopping).
void run_work(const Invoke& invoke, Work work);
// The answer of one work, on the calling thread.
void answer_from_work(const CommandReply& reply, std::string_view command, Work& work);

void add_sync_commands(CommandTable& table);
void add_task_commands(CommandTable& table);

// desktop_open_app_window: the task that opens an app window of the caller's Flow backend.
fdn::Result<void> open_app_window_command(Invoke& invoke);

}  // namespace lwcore
