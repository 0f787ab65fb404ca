#pragma once
// The shell's link dispatcher: what one `lumenweaver:` link asks of the running shell (an auth
// callback adopted into the stored session, or an action: Home, the workflow editor, Sharing, a file
// or folder, the workspace and update tasks, the tray login setting), and the pack destinations it
// opens, bound to the shell's services.
#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "platform/desktop.hpp"
#include "windows/destination.hpp"

namespace lwcore {

// The action a link asks for. A text that does not begin with "lumenweaver:" asks for
// "open-sharing". Otherwise the first "action" pair of its query, form-decoded, the same reading as
// the activation route's; without one (or with an empty value) the whole text decides: "import"
// gives "import-workspaces", then "runtime" or "flow" "open-runtime", anything else "open-sharing".
std::string deep_link_action(std::string_view url);

// Acts on one link (a worker thread: it may wait for a pack's service and for the loop thread). No
// result: every failure is logged and, where the user acted, shown in a dialog. Work it starts
// (pickers, the workspace add, the update check, the tray login dialog) runs on the blocking pool and
// is not waited for.
void dispatch_deep_link(Desktop& app, const std::shared_ptr<const ShellServices>& services, const std::string& url);

// The destination opener's parts of the shell's services, with this dispatcher handed down.
DestinationServices destination_services(const std::shared_ptr<const ShellServices>& services);

// Starts dispatch_deep_link on the blocking pool with a copy of the link; returns at once.
void spawn_activation(Desktop& app, const std::shared_ptr<const ShellServices>& services, std::string url);

}  // namespace lwcore
