#include "supervisor/supervisor.hpp"

#include <string>

namespace lwcore {

fdn::Result<PackLaunch> launch_pack_service(const SupervisorContext&, std::string_view pack_id) {
    return fdn::fail("starting pack services is not available yet in this build (pack " + std::string(pack_id) + ")",
                     0, std::string(kSupervisorNotAvailableCode));
}

bool record_service_workspace(const SupervisorContext& context, std::string_view pack_id, std::uint16_t port,
                              std::optional<std::string> dir) {
    std::lock_guard lock(context.table_mutex);
    auto it = context.table.services.find(std::string(pack_id));
    if (it == context.table.services.end() || it->second.port != port) return false;
    it->second.dir = std::move(dir);
    return true;
}

fdn::Result<fdn::json::Value> stop_pack(const SupervisorContext&, const std::string& pack_id) {
    return fdn::fail("stopping pack services is not available yet in this build (pack " + pack_id + ")", 0,
                     std::string(kSupervisorNotAvailableCode));
}

fdn::Result<fdn::json::Value> collect_service_status(const SupervisorContext&) {
    return fdn::fail("the pack service status is not available yet in this build", 0,
                     std::string(kSupervisorNotAvailableCode));
}

}  // namespace lwcore
