/*
 * Fills in the links, sharing and tray parts a caller left null; links comes first because a new
 * SharingState is built over it.
 */
#include "commands/shell_services.hpp"

namespace lwcore {

ShellServices with_shared_parts(ShellServices services) {
    if (!services.links) services.links = std::make_shared<LinkDispatcher>();
    if (!services.sharing) services.sharing = std::make_shared<SharingState>(services.env, services.links);
    if (!services.tray) services.tray = std::make_shared<TrayAgentState>(services.supervisor ? services.supervisor->jobs : nullptr);
    return services;
}

}  // namespace lwcore
