#pragma once
// Inside the command layer: one invoke as its handler sees it, the parts of the shell that handlers
// are bound to, the shape every command task shares, and the tables of handlers by kind
// (dispatcher.cpp joins them).
#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include "commands/command_args.hpp"
#include "commands/dispatcher.hpp"
#include "foundation/json.hpp"
#include "windows/window_works.hpp"

namespace lwcore {

namespace json = fdn::json;

// One call on its way through its handler (loop thread).
struct Invoke {
    Desktop& app;
    const CommandCall& call;
    const CommandReply& reply;
    CommandArgs args;
    // Where command tasks run their work.
    const std::shared_ptr<fdn::http::WorkerPool>& pool;
    // The shell's shared part of its application handles.
    const std::shared_ptr<AppShared>& app_shared;

    // Answers with the compact JSON of the value, or with the error text unchanged.
    void answer(fdn::Result<json::Value> result) const;
    // An application handle of the shell for this command's works, over `env`: the shell's link
    // dispatcher and Sharing open mark, as every other handle of the shell has them.
    AppHandle app_handle(const platform::Environment& env) const;
};

// The bridge caller check on the calling window: the label and a copy of its registration.
fdn::Result<BridgeCaller> bridge_caller(const BridgeState& bridge, const Invoke& invoke);

// ---- The parts a command is bound to ---------------------------------------------------------------
// Small values of shared handles, copied into the works that need them so that a work keeps its part
// alive for as long as it runs.

// The pack store and the supervisor: installs, the feed, pending upgrades, services.
struct PackPart {
    std::shared_ptr<SupervisorState> supervisor;
};

// The updater's record, and the environment of the application handle its checks report through.
struct UpdaterPart {
    std::shared_ptr<UpdaterManager> updater;
    platform::Environment env;
};

// The session broker (null when it was not started), the shell's environment and the installation
// and jobs, for the worker's program.
struct SessionPart {
    std::shared_ptr<SessionBrokerHandle> broker;
    platform::Environment env;
    std::shared_ptr<const Installation> installation;
    std::shared_ptr<ServiceJobs> jobs;
};

// Sharing, the tray agent, local paths and pickers: for now they work from the environment alone.
struct EnvironmentPart {
    platform::Environment env;
};

// The tray's workspace add and intents: the tray's state, the installation, for the worker's
// program, and the environment.
struct TrayPart {
    std::shared_ptr<const Installation> installation;
    platform::Environment env;
    std::shared_ptr<TrayAgentState> tray;
};

// The workbench windows: their registry, the pack windows, the supervisor of their backends.
struct WorkbenchPart {
    std::shared_ptr<BridgeState> bridge;
    std::shared_ptr<SupervisorState> supervisor;
    std::shared_ptr<PackWindows> pack_windows;
    platform::Environment env;
};

// A handler decodes its arguments and either answers itself or hands the command to a task, which
// answers later. A failure it returns (bad arguments, a refused caller) is the answer.
using CommandHandler = std::function<fdn::Result<void>(Invoke&)>;
using CommandTable = std::map<std::string_view, CommandHandler>;

// A handler of one part, and the table entry that binds it to that part of one shell.
template <class Part>
using PartHandler = fdn::Result<void> (*)(const Part&, Invoke&);

template <class Part>
CommandHandler bind_part(Part part, PartHandler<Part> handler) {
    return [part = std::move(part), handler](Invoke& in) { return handler(part, in); };
}

// The work of a command task: runs on one worker of the blocking pool and owns what it captured.
// A work without a result answers null.
using Work = std::move_only_function<fdn::Result<json::Value>()>;

// Hands the work to the blocking pool; the page hears its JSON value, its error text unchanged, or
// "join error: ..." when the work ended by an exception or the pool refused it (the shell stopping).
void run_work(const Invoke& invoke, Work work);
// The answer of one work, on the calling thread.
void answer_from_work(const CommandReply& reply, std::string_view command, Work& work);

// The commands of each kind, bound to the parts of `services` they work on.
void add_sync_commands(CommandTable& table, const ShellServices& services);
void add_task_commands(CommandTable& table, const ShellServices& services);

// desktop_open_app_window: the task that opens an app window of the caller's Flow backend.
fdn::Result<void> open_app_window_command(const WorkbenchPart& part, Invoke& invoke);

}  // namespace lwcore
