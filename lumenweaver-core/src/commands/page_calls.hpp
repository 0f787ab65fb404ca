#pragma once
// The road of every page call, from the desktop to the shell's dispatcher.
#include <memory>

#include "app_config/app_config.hpp"
#include "commands/dispatcher.hpp"
#include "commands/framework_commands.hpp"
#include "platform/desktop_roles.hpp"
#include "platform/environment.hpp"

namespace lwcore {

// The permission check with the window label and top-level URI taken on the native side, then the
// framework commands ("plugin:...") from their table (the updater plugin's from the dispatcher when it
// answers them: it holds the updater), then the shell's dispatcher ("Command {} not found" when it
// knows no such name). `reply` runs on the loop thread.
void route_page_call(const DesktopRoles& desktop, const AppContext& context, const std::shared_ptr<FrameworkState>& framework,
                     const InvokeHandler& dispatcher, const PageCallSite& site, PageCall call, PageReply reply);

// The desktop's page-call handler: route_page_call with this context and dispatcher, and the
// framework commands' state of this desktop (its known folders from `env`).
PageCallHandler page_call_handler(std::shared_ptr<const AppContext> context, InvokeHandler dispatcher,
                                  platform::Environment env);

}  // namespace lwcore
