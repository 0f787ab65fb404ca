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
#include "desktop_helpers/shell_tasks.hpp"
#include "foundation/json.hpp"
#include "windows/window_works.hpp"

namespace lwcore {

namespace json = fdn::json;

// One call on its way through its handler (loop thread).
struct Invoke {
    // The shell's tasks over the calling desktop's roles: the blocking pool that command tasks run
    // their work on, the loop, the log, and the windows, dialogs and opener the works act through. A
    // work copies what it uses: the value lives only as long as the call.
    const ShellTasks& tasks;
    const CommandCall& call;
    const CommandReply& reply;
    CommandArgs args;

    // Answers with the compact JSON of the value, or with the error text unchanged.
    void answer(fdn::Result<json::Value> result) const;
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

// The updater's record.
struct UpdaterPart {
    std::shared_ptr<UpdaterManager> updater;
};

// The session broker; null when it was not started.
struct SessionPart {
    std::shared_ptr<SessionBrokerHandle> broker;
};

// Resource sharing: Sharing's state (its environment, panel records, enrollment gate and open mark),
// the session broker (null when it was not started) and the installation, for the worker's program.
struct SharingPart {
    std::shared_ptr<SharingState> sharing;
    std::shared_ptr<SessionBrokerHandle> broker;
    std::shared_ptr<const Installation> installation;
    std::shared_ptr<ServiceJobs> jobs;
};

// The tray agent and the tray's workspace add and intents: the installation, for the worker's
// program, the environment of the tray's files, the tray's state and Sharing's state for the Sharing
// window they open.
struct TrayPart {
    std::shared_ptr<const Installation> installation;
    platform::Environment env;
    std::shared_ptr<TrayAgentState> tray;
    std::shared_ptr<SharingState> sharing;
};

// Files and folders of the user's disk opened or revealed: the environment the gateway and the home
// folder are read from.
struct LocalPathsPart {
    platform::Environment env;
};

// The workbench windows: their registry, the pack windows, the supervisor of their backends; the
// Sharing window that "team" opens and the link dispatcher of the Team window's tray links.
struct WorkbenchPart {
    std::shared_ptr<BridgeState> bridge;
    std::shared_ptr<SupervisorState> supervisor;
    std::shared_ptr<PackWindows> pack_windows;
    platform::Environment env;
    std::shared_ptr<SharingState> sharing;
    std::shared_ptr<const LinkDispatcher> links;

    DestinationServices destinations() const {
        return {.supervisor = supervisor, .bridge = bridge, .pack_windows = pack_windows, .sharing = sharing,
                .links = links, .env = env};
    }
};

// The parts of one shell's services.
PackPart pack_part(const ShellServices& services);
WorkbenchPart workbench_part(const ShellServices& services);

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
