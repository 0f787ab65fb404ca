#pragma once
// The desktop command dispatcher: selects a command's handler by name after the desktop layer has
// admitted the call. The handlers themselves are not part of this build yet: every known name
// answers that its command is not available yet.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace lwcore {

struct CommandCall {
    std::string name;
    std::string args_json;  // the page's one argument object, as JSON text
    std::string window_label;
};

// Receives the command's JSON reply text or its error text; may be called from any thread.
using CommandReply = std::function<void(fdn::Result<std::string>)>;

// The shell's command dispatcher: false (and `reply` is not called) when no handler knows the name.
using InvokeHandler = std::function<bool(const CommandCall&, const CommandReply&)>;

// The names the dispatcher knows: the 54 members of core-bridge and the two authority-role commands.
const std::vector<std::string>& dispatcher_command_names();

// Returns false (and does not call `reply`) when no handler knows the name.
bool invoke_handler(const CommandCall& call, const CommandReply& reply);

}  // namespace lwcore
