#pragma once
// What the application owns for its commands and windows, one part per subsystem, made once by the
// shell's start with the environment its entry read once and handed down. The dispatcher hands each
// command only the parts it works on.
#include <memory>

#include "desktop_helpers/link_dispatcher.hpp"
#include "foundation/executors.hpp"
#include "platform/environment.hpp"
#include "records/installation.hpp"
#include "session_broker/session_broker.hpp"
#include "sharing/sharing_state.hpp"
#include "supervisor/supervisor.hpp"
#include "tray/tray_agent_state.hpp"
#include "updater/updater.hpp"
#include "windows/bridge_state.hpp"
#include "windows/pack_windows.hpp"

namespace lwcore {

struct ShellServices {
    // Fixed by the bootstrap.
    std::shared_ptr<const Installation> installation;
    // The supervisor's table of started services (and the installation and environment it starts
    // them with).
    std::shared_ptr<SupervisorState> supervisor;
    // The windows that show a pack.
    std::shared_ptr<PackWindows> pack_windows;
    // Null when the bootstrap ran without the full start.
    std::shared_ptr<SessionBrokerHandle> session_broker;
    // The workbench registry.
    std::shared_ptr<BridgeState> bridge;
    // The self-update's record.
    std::shared_ptr<UpdaterManager> updater;
    // Runs the commands' blocking work.
    std::shared_ptr<fdn::http::WorkerPool> pool;
    platform::Environment env;
    // The shell's one link dispatcher: the start-up hands it the dispatch, and the places that start
    // links (windows that catch tray links, the activation loop, the command line) are handed it.
    std::shared_ptr<LinkDispatcher> links;
    // Sharing's state over `env` and `links`: panel records, the enrollment gate, the open mark.
    std::shared_ptr<SharingState> sharing;
    // The tray agent's state, over the supervisor's jobs.
    std::shared_ptr<TrayAgentState> tray;
};

// The services' link dispatcher, Sharing's state made over `env` and the tray agent's state over the
// supervisor's jobs, when the caller did not make them: every part of one shell shares the one of each.
ShellServices with_shared_parts(ShellServices services);

}  // namespace lwcore
