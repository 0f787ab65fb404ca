#pragma once
// The shell's link dispatcher: what one `lumenweaver:` link asks of the running shell (an auth
// callback adopted into the stored session, or an action: Home, the workflow editor, Sharing, a file
// or folder, the workspace and update tasks, the tray login setting), and the shell's tasks over the
// desktop, whose making hands this dispatcher to the shell's link dispatcher (the helpers below,
// which cannot see it, are handed that).
#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "desktop_helpers/shell_tasks.hpp"
#include "platform/desktop.hpp"
#include "windows/destination.hpp"

namespace lwcore {

// The action a link asks for. A text that does not begin with "lumenweaver:" asks for
// "open-sharing". Otherwise the first "action" pair of its query, form-decoded, the same reading as
// the activation route's; without one (or with an empty value) the whole text decides: "import"
// gives "import-workspaces", then "runtime" or "flow" "open-runtime", anything else "open-sharing".
std::string deep_link_action(std::string_view url);

// Acts on one link (a worker thread: it may wait for a pack's service and for the loop thread; the
// four tray links only start tasks, so the loop thread may dispatch those). No result: every failure
// is logged and, where the user acted, shown in a dialog. Work it starts (pickers, the workspace add,
// the update check, the tray login dialog) runs on the blocking pool and is not waited for.
void dispatch_deep_link(const ShellTasks& app, const std::shared_ptr<const ShellServices>& services,
                        const std::string& url);

// The destination opener's parts of the shell's services.
DestinationServices destination_services(const ShellServices& services);

// The shell's tasks over this desktop and the services' pool; the services' link dispatcher dispatches
// through them from now on. Whoever holds them keeps them for the life of the desktop: links reach
// the dispatcher only while they and the services live.
std::shared_ptr<const ShellTasks> make_shell_tasks(Desktop& desktop, std::shared_ptr<const ShellServices> services);

}  // namespace lwcore
