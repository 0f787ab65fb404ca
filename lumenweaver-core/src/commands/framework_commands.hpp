#pragma once
// The commands of the desktop framework's modules and plugins ("plugin:window|title"), answered on
// either desktop. One table names every command this shell answers with its handler; each granted
// framework command has an entry, so a granted call never ends in "Command {} not found".
//
// Replies that name a resource (an image, a menu or menu item, a tray icon) carry its number, which
// later calls pass as "rid": `{"rid": 3, "id": "file"}` for menus and trays, the bare number for
// images. A choice of a menu item that a page built reaches that page as the desktop event
// `lw:menu-event` with the payload `{"id": "<item id>"}`.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app_config/app_config.hpp"
#include "foundation/json.hpp"
#include "platform/desktop_roles.hpp"
#include "platform/environment.hpp"

namespace lwcore {

inline constexpr std::string_view kMenuEvent = "lw:menu-event";

// What the framework commands keep between calls: the resources pages hold, and the environment the
// path module's folders come from. Used on the loop thread only.
class FrameworkState;
std::shared_ptr<FrameworkState> make_framework_state(std::shared_ptr<const AppContext> context,
                                                    platform::Environment env);

// One call of a framework command, after the permission check.
struct FrameworkCall {
    // The roles of the desktop the page runs on.
    DesktopRoles desktop;
    const AppContext& context;
    const std::shared_ptr<FrameworkState>& state;
    std::string window_label;  // the calling window
    std::string command;       // "plugin:<module>|<command>"
    fdn::json::Value args;     // the page's argument object
};

// Answers on the loop thread, at once or later.
using FrameworkHandler = void (*)(const FrameworkCall&, const PageReply&);

// The framework commands this shell answers, by full name.
const std::map<std::string, FrameworkHandler, std::less<>>& framework_commands();

// Runs the command's handler; "Command {} not found" for a name the table does not hold.
void run_framework_command(const DesktopRoles& desktop, const AppContext& context, const std::shared_ptr<FrameworkState>& state,
                           std::string_view window_label, const PageCall& call, const PageReply& reply);

}  // namespace lwcore
