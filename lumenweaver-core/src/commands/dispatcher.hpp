#pragma once
// The desktop command dispatcher: after the desktop layer has admitted a page's call by window and
// origin, it selects the command's handler by its exact name. Three commands are answered here, twelve
// by synchronous handlers on the loop thread, and 41 by command tasks that move their work to the
// shell's blocking pool; every answer is a compact JSON text or an error text, given exactly once.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_state.hpp"
#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "platform/desktop.hpp"
#include "platform/environment.hpp"
#include "windows/bridge_state.hpp"

namespace lwcore {

struct CommandCall {
    std::string name;
    std::string args_json;  // the page's one argument object, as JSON text
    // The calling window and its committed top-level URL, both from the native side.
    std::string window_label;
    std::string page_url;
    // The page sent raw bytes instead of an argument object.
    bool bytes = false;
};

// Receives the command's JSON reply text or its error text; may be called from any thread.
using CommandReply = std::function<void(fdn::Result<std::string>)>;

// The shell's command dispatcher (loop thread): false (and `reply` is not called) when no handler
// knows the name. `app` is the application the commands act through.
using InvokeHandler = std::function<bool(Desktop& app, const CommandCall&, const CommandReply&)>;

// What the application manages for its commands: the shell state, the workbench registry, the pool
// that runs their blocking work, and the environment handed down from the entry.
struct ShellServices {
    std::shared_ptr<AppState> state;
    std::shared_ptr<BridgeState> bridge;
    std::shared_ptr<fdn::http::WorkerPool> pool;
    platform::Environment env;
};

// The shell's blocking pool: a thread per work in flight (pickers and dialogs wait for the user),
// started as work arrives.
std::shared_ptr<fdn::http::WorkerPool> make_blocking_pool();

// The names the dispatcher knows: the 54 members of core-bridge and the two authority-role commands.
const std::vector<std::string>& dispatcher_command_names();

// Exact and case-sensitive over the whole name. False (and `reply` is not called) for any other name.
bool invoke_handler(const ShellServices& services, Desktop& app, const CommandCall& call, const CommandReply& reply);

// invoke_handler bound to these services.
InvokeHandler make_invoke_handler(std::shared_ptr<const ShellServices> services);

}  // namespace lwcore
