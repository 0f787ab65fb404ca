#include "commands/dispatcher.hpp"

#include <algorithm>


#include "app_config/permissions.hpp"

namespace lwcore {

const std::vector<std::string>& dispatcher_command_names() {
    static const std::vector<std::string> names = [] {
        auto v = core_bridge_commands();
        v.emplace_back("authority_role_set");
        v.emplace_back("authority_role_status");
        return v;
    }();
    return names;
}

bool invoke_handler(const CommandCall& call, const CommandReply& reply) {
    const auto& names = dispatcher_command_names();
    if (std::find(names.begin(), names.end(), call.name) == names.end()) return false;
    reply(fdn::fail("command " + call.name + " is not available yet"));
    return true;
}

}  // namespace lwcore
