#pragma once
// The desktop command dispatcher: after the desktop layer has admitted a page's call by window and
// origin, it selects the command's handler by its exact name. Three commands are answered here, twelve
// by synchronous handlers on the loop thread, and 41 by command tasks that move their work to the
// shell's blocking pool; every answer is a compact JSON text or an error text, given exactly once.
// Each handler is bound to the parts of the shell it works on, never to the whole.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/shell_services.hpp"
#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "platform/desktop_roles.hpp"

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
// knows the name. `desktop` holds the roles of the desktop the commands act through.
using InvokeHandler = std::function<bool(const DesktopRoles& desktop, const CommandCall&, const CommandReply&)>;

// The shell's blocking pool: a thread per work in flight (pickers and dialogs wait for the user),
// started as work arrives.
std::shared_ptr<fdn::http::WorkerPool> make_blocking_pool();

// The names the dispatcher knows: the 54 members of core-bridge and the two authority-role commands.
const std::vector<std::string>& dispatcher_command_names();

// The dispatcher over these services: each command bound to its parts once, here. A name is matched
// exactly and case-sensitively over the whole name; for any other name the handler returns false
// (and `reply` is not called).
InvokeHandler make_invoke_handler(const ShellServices& services);

}  // namespace lwcore
