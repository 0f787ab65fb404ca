#pragma once
// The shell's link dispatcher: what one `lumenweaver:` link asks of the running shell (an auth
// callback adopted into the stored session, or an action: Home, the workflow editor, Sharing, a file
// or folder, the workspace and update tasks, the tray login setting), the shell's tasks over the
// desktop, and the installing of this dispatch in the shell's link dispatcher (which the helpers
// below, which cannot see this one, are handed).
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

// The shell's tasks over this desktop and the services' pool.
std::shared_ptr<const ShellTasks> make_shell_tasks(Desktop& desktop, const ShellServices& services);

// From now on the services' link dispatcher acts on a link with dispatch_deep_link through `tasks`;
// links reach it only while `tasks` and the services live (it holds neither).
void install_deep_link_dispatch(const std::shared_ptr<const ShellTasks>& tasks,
                                const std::shared_ptr<const ShellServices>& services);

}  // namespace lwcore
